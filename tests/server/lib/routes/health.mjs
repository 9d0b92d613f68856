// The health check a supervisor polls: the state here is in memory, so it always answers.
export default [
  ['GET', '/healthz', { auth: false }, () => ({ status: 'ok' })],
];
