// The OpenAI Node client, unchanged but for its base URL, transcribes a sample in every response
// format against the kernel executable. Arguments: the kernel executable, the tiny-whisper folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const [kernelExe, fixture] = process.argv.slice(2);
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vestral-openai-'));
const kernel = spawn(kernelExe, ['serve', '--addr', '127.0.0.1:0', '--backend', 'native', '--no-model'], {
  env: { ...process.env, VESTRAL_HOME: home },
  stdio: ['ignore', 'pipe', 'inherit'],
});

async function servingPort() {
  for await (const line of readline.createInterface({ input: kernel.stdout })) {
    const m = /serving http:\/\/127\.0\.0\.1:(\d+) /.exec(line);
    if (m) return Number(m[1]);
  }
  throw new Error('the kernel never reported its port');
}

async function postJson(base, route, body) {
  const reply = await fetch(base + route, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  const json = await reply.json();
  assert.equal(reply.status, 200, JSON.stringify(json));
  return json;
}

try {
  const base = `http://127.0.0.1:${await servingPort()}`;
  const imported = await postJson(base, '/v1/models/local/import', { path: fixture });
  const model = imported.installed.model_id;
  await postJson(base, '/v1/models/default', { id: model });

  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: 'not-checked-on-loopback' });
  const sample = path.join(fixture, 'samples', 's2_number.wav');
  const expected = 'seven thousand six hundred and twenty six';
  const create = (format, extra = {}) =>
    client.audio.transcriptions.create({ file: fs.createReadStream(sample), model, response_format: format, ...extra });

  // The README's call: only a file and the hosted API's model name, which selects the loaded model;
  // the format left to its default. Another unknown name is refused with the model served.
  assert.equal((await client.audio.transcriptions.create({ file: fs.createReadStream(sample), model: 'whisper-1' })).text, expected);
  await assert.rejects(client.audio.transcriptions.create({ file: fs.createReadStream(sample), model: 'whisper-2' }), (error) => {
    assert.equal(error.status, 400);
    assert.equal(error.error.message, `model 'whisper-2' is not loaded; this kernel serves '${model}'`);
    return true;
  });
  assert.equal((await create('json', { temperature: 0, prompt: 'numbers' })).text, expected);
  const verbose = await create('verbose_json', { timestamp_granularities: ['word'] });
  assert.equal(verbose.text, expected);
  assert.equal(verbose.task, 'transcribe');
  assert.ok(verbose.segments.length > 0 && verbose.segments[0].words.length > 0);
  // The client's word list is a list of its own, in order, the segments' words flattened.
  assert.deepEqual(verbose.words, verbose.segments.flatMap((s) => s.words));
  assert.equal(verbose.words.map((w) => w.word).join(' '), expected);
  // A stream is not offered: asked for, it is refused instead of read as a stream of no events.
  await assert.rejects(create('json', { stream: true }), (error) => {
    assert.equal(error.status, 400);
    assert.equal(error.error.message, 'the form field stream must be false: this kernel sends the transcript whole, not as a stream');
    return true;
  });
  assert.equal(await create('text'), expected);
  assert.match(await create('srt'), /^1\n00:00:00,000 --> 00:00:0\d,\d{3}\nseven thousand six hundred and twenty six\n/);
  assert.match(await create('vtt'), /^WEBVTT\n\n00:00:00\.000 --> 00:00:0\d\.\d{3}\nseven thousand six hundred and twenty six\n/);
  console.log('openai client: every format transcribed');
} finally {
  kernel.kill('SIGTERM');
  fs.rmSync(home, { recursive: true, force: true });
}
