// Starts the test server as a process of its own, as the browser tests and a developer do:
//   const server = await spawnServer({ data: file });  ... server.url ...  await server.stop();
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SERVER = fileURLToPath(new URL('./server.mjs', import.meta.url));

// Resolves once the server listens, on a free port; rejects with its error output when it
// ends before that.
export function spawnServer({ data, origins = [], args = [] } = {}) {
  const argv = [SERVER, '--port', '0', ...(data ? ['--data', data] : []), ...origins.flatMap(o => ['--origin', o]), ...args];
  const child = spawn(process.execPath, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', chunk => { errors += chunk; });
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', line => {
      const match = /^listening on (\d+)$/.exec(line);
      if (!match) return reject(new Error(`unexpected first line: ${line}`));
      const port = Number(match[1]);
      resolve({
        port,
        url: `http://127.0.0.1:${port}`,
        process: child,
        async stop() {
          if (child.exitCode !== null) return child.exitCode;
          child.kill('SIGTERM');
          const [code] = await once(child, 'exit');
          return code;
        },
      });
    });
    child.once('exit', code => reject(new Error(`server ended with ${code}: ${errors}`)));
  });
}
