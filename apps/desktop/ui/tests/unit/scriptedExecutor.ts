import { TransformError, type ExecutorRequest, type ExecutorResult } from '../../src/app/textTransform/brokerClient';
import type { Executor } from '../../src/app/textTransform/transformEngine';

// An executor whose answers the test gives by hand, in the order the requests came.
export function scriptedExecutor() {
  const requests: ExecutorRequest[] = [];
  const cancels: string[] = [];
  const answers: { resolve: (r: ExecutorResult) => void; reject: (e: unknown) => void }[] = [];
  const executor: Executor = {
    execute: (request) =>
      new Promise((resolve, reject) => {
        requests.push(request);
        answers.push({ resolve, reject });
      }),
    cancel: async (id) => {
      cancels.push(id);
    },
  };
  const request = (n: number) => requests[n] as ExecutorRequest;
  const answer = (n: number, text = `T(${request(n).text})`) => answers[n]?.resolve({ requestId: request(n).requestId, provider: request(n).provider, text });
  const fail = (n: number, code: string, message = code) => answers[n]?.reject(new TransformError({ code: code as never, message }));
  return { executor, requests, request, cancels, answer, fail };
}
