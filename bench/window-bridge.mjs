// read_recording of a 50 MB recording through the bridge, timed inside the page (call to the last
// byte in an ArrayBuffer), by the app scheme and by the native lane, next to a small call's round
// trip. Run by bench/window.sh.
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
  // Four hundred small calls and ten 50 MB reads: more than the harness's 30 s on a busy machine.
  await app.browser.setTimeout({ script: 600000 });
  const result = await app.browser.executeAsync(async (id, done) => {
    // The app scheme (fetch) and the native lane (window.quorellaNative, used by the page when present).
    const scheme = async (command, args) => {
      const answer = await fetch(`quorella://localhost/__ipc/${command}`, { method: "POST", body: JSON.stringify(args) });
      return answer.headers.get("Content-Type").startsWith("application/octet-stream") ? answer.arrayBuffer() : answer.json();
    };
    const native = window.quorellaNative ? (command, args) => window.quorellaNative.invoke(command, args) : null;
    const median = (v) => v.slice().sort((a, b) => a - b)[Math.floor(v.length / 2)];
    const time = async (call, args, runs) => {
      const took = [];
      let bytes = 0;
      for (let i = 0; i < runs; i++) {
        const t = performance.now();
        const answer = await call(args.command, args.args);
        took.push(performance.now() - t);
        bytes = answer && answer.byteLength;
      }
      return { median: median(took), runs: took, bytes };
    };
    const out = {};
    for (const [name, call] of [["scheme", scheme], ["native", native]]) {
      if (!call) continue;
      out[name] = {
        small: await time(call, { command: "system_audio_backend", args: {} }, 200),
        big: await time(call, { command: "read_recording", args: { id } }, 5),
      };
    }
    done(out);
  }, id);
  if (!result.native) console.log("native lane: not offered (the web extension was not found)");
  for (const [name, r] of Object.entries(result)) {
    const label = name === "native" ? "native lane" : "app scheme ";
    const mbps = r.big.bytes / 1048576 / (r.big.median / 1000);
    console.log(`${label} small call: median ${r.small.median.toFixed(2)} ms over 200 calls`);
    console.log(`${label} read_recording 50 MB: median ${r.big.median.toFixed(0)} ms [${r.big.runs.map((v) => v.toFixed(0)).join(" ")}] ` +
      `(${mbps.toFixed(1)} MB/s, ${r.big.bytes} bytes)  goal 1000 ms, ratio ${(r.big.median / 1000).toFixed(2)}`);
  }
} finally {
  await app.close();
  rmSync(dataHome, { recursive: true, force: true });
}
