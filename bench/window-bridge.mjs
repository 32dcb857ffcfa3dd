// read_recording of a 50 MB recording through the bridge, timed inside the page (fetch to the
// last byte in an ArrayBuffer), next to a small call's round trip. Run by bench/window.sh.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { openApp, pageReady, tempDir } from "../tests/e2e/harness.js";

const size = 50 * 1024 * 1024;
const id = "19b2c3d4e5f-50";
const dataHome = tempDir("quorella-bench-");
const dir = path.join(dataHome, "com.quorella.desktop", "recordings");
mkdirSync(dir, { recursive: true });
writeFileSync(path.join(dir, `${id}.mp3`), Buffer.alloc(size, 0x5a));
writeFileSync(path.join(dir, `${id}.json`), JSON.stringify({ id, startedAtMs: Date.now(), seconds: 3000.0, finished: true, systemAudio: false }, null, 2));

const app = await openApp({ dataHome });
try {
  await pageReady(app.browser);
  const result = await app.browser.executeAsync(async (id, done) => {
    const call = async (command, args) => {
      const answer = await fetch(`quorella://localhost/__ipc/${command}`, { method: "POST", body: JSON.stringify(args) });
      return answer.headers.get("Content-Type").startsWith("application/octet-stream") ? answer.arrayBuffer() : answer.json();
    };
    const small = [];
    for (let i = 0; i < 200; i++) {
      const t = performance.now();
      await call("system_audio_backend", {});
      small.push(performance.now() - t);
    }
    const big = [];
    let bytes = 0;
    for (let i = 0; i < 3; i++) {
      const t = performance.now();
      const buffer = await call("read_recording", { id });
      big.push(performance.now() - t);
      bytes = buffer.byteLength;
    }
    const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
    done({ small: median(small), big: median(big), runs: big, bytes });
  }, id);
  const mbps = result.bytes / 1048576 / (result.big / 1000);
  console.log(`bridge small call: median ${result.small.toFixed(2)} ms over 200 calls`);
  console.log(`read_recording 50 MB: median ${result.big.toFixed(0)} ms [${result.runs.map((v) => v.toFixed(0)).join(" ")}] ` +
    `(${mbps.toFixed(1)} MB/s, ${result.bytes} bytes)  goal 1000 ms, ratio ${(result.big / 1000).toFixed(2)}`);
} finally {
  await app.close();
  rmSync(dataHome, { recursive: true, force: true });
}
