// The resumable-upload reference: @tus/server with its file store, nothing else.
//   node tus-server.mjs HOST PORT DIR
import http from 'node:http';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const [host, port, directory] = process.argv.slice(2);
const tus = new Server({ path: '/files', relativeLocation: true, datastore: new FileStore({ directory }) });
http.createServer((req, res) => tus.handle(req, res)).listen(Number(port), host, () => {
  console.log(`tus listening on ${host}:${port}`);
});
