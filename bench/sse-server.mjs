// The event fan-out reference: a plain Node server with Server-Sent Event
// streams and one route that sends an event to every open stream.
//   node sse-server.mjs HOST PORT
//   GET /api/events            an event stream (text/event-stream, chunked)
//   DELETE /api/theme/wallpaper sends a "theme" event to every stream
import http from 'node:http';

const [host, port] = process.argv.slice(2);
const streams = new Set();
const theme = JSON.stringify({ wallpaper: 0 });

http
  .createServer((req, res) => {
    if (req.method === 'GET' && req.url.startsWith('/api/events')) {
      res.writeHead(200, {
        'Content-Type': 'text/event-stream; charset=utf-8',
        'Cache-Control': 'no-store',
        Connection: 'keep-alive',
      });
      res.write('retry: 2000\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (req.method === 'DELETE' && req.url.startsWith('/api/theme/wallpaper')) {
      const frame = `event: theme\ndata: ${theme}\n\n`;
      for (const s of streams) s.write(frame);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ ok: true, theme: JSON.parse(theme) }));
      return;
    }
    res.writeHead(404);
    res.end();
  })
  .listen(Number(port), host, () => console.log(`sse listening on ${host}:${port}`));
