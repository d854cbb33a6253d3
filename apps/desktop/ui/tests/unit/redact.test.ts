// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { redactLogText } from '../../src/shared/redact';

describe('redactLogText', () => {
  it.each([
    ['an authorization header line', 'GET /x\nAuthorization: Bearer abc.def\nHost: h', 'GET /x\nAuthorization: [redacted]\nHost: h'],
    ['authorization in any case with spaces', 'authorization :  Basic Zm9v', 'Authorization: [redacted]'],
    ['a bearer token', 'failed with Bearer abc', 'failed with Bearer [redacted]'],
    ['a model-hosting token', 'using hf_abcdefghij12 now', 'using [redacted-token] now'],
    ['a short hf_ word stays', 'hf_abc', 'hf_abc'],
    ['a bare provider key in a message', 'request with sk-proj_abcdefghijklmnop1234 failed', 'request with [redacted-key] failed'],
    ['a bare Google key', 'key AIza' + 'B'.repeat(35) + ' used', 'key [redacted-key] used'],
    ['a short sk- word stays', 'ask-me sk-short', 'ask-me sk-short'],
    ['token= and seven letters', 'token=abcdefg', 'token=[redacted]'],
    ['api key spellings', 'api_key: "abc123456" apikey=xyz12345 Api-Key = \'k0k0k0k\'', 'api_key: "[redacted]" apikey=[redacted] Api-Key = \'[redacted]\''],
    ['access token and secret', 'ACCESS-TOKEN:zzzzzz secret=a.b/c+d~e', 'ACCESS-TOKEN:[redacted] secret=[redacted]'],
    ['a value shorter than six stays', 'token=abc', 'token=abc'],
    ['a JSON body', '{"api_key":"sk-1 2","model":"x"}', '{"api_key":"[redacted]","model":"x"}'],
    ['JSON with spaces and a client secret', '{ "client_secret" : "s3cr3t!" }', '{ "client_secret" : "[redacted]" }'],
    ['a password in a query', 'GET /x?user=a&password=hunter2!&next=1', 'GET /x?user=a&password=[redacted]&next=1'],
    ['a quoted short password', "passwd='abc'", "passwd='[redacted]'"],
    ['a value with symbols up to the next space', 'secret=p@ss/w:rd! tail', 'secret=[redacted] tail'],
    ['an already redacted text stays as it is', 'apikey=[redacted]', 'apikey=[redacted]'],
    ['a home path', 'open /home/alice/Music/a.wav', 'open ~/Music/a.wav'],
    ['a mac profile path', '/Users/bob/x', '~/x'],
    ['a drive profile path', 'C:\\Users\\carol\\Desktop\\a.wav', '~\\Desktop\\a.wav'],
    ['nothing to redact', 'plain text', 'plain text'],
  ])('%s', (_name, input, expected) => {
    expect(redactLogText(input)).toBe(expected);
  });
});
