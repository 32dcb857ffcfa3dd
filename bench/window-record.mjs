// The whole app recording in its window: signs in (QUORELLA_E2E_ACCOUNT), starts a recording on
// the recording screen, lets it run SECONDS, stops it, and prints one JSON line with the CPU time of
// every process of the app (UI, web and network processes) over the recording, the audio seconds
// it made, the CPU time of the steady part (5 s after the start to just before the stop) with its
// length, and the peak PSS of those processes together (sampled every second); with it, the same
// figures of `quorella record` run over the same minute (QUORELLA_BENCH_CLI, which
// bench/window-record.sh sets).
//   node bench/window-record.mjs SECONDS      (run by bench/window-record.sh)
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { openApp, pageReady, tempDir } from "../tests/e2e/harness.js";

const seconds = Number(process.argv[2] ?? 60);
const [email, password] = (process.env.QUORELLA_E2E_ACCOUNT ?? "ada@example.test:secreto123").split(":");
const ticksPerSecond = 100;
const steadyLead = 5; // seconds after the start before the steady part begins
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (parent === pid) found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}
const tree = (pid) => [pid, ...childrenOf(pid).flatMap(tree)];

// CPU seconds (user + system) of a process, with its waited-for children.
function cpu(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) / ticksPerSecond;
  } catch {
    return 0;
  }
}
function pssKb(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))?.[1] ?? 0);
  } catch {
    return 0;
  }
}

// The command line records the same sources at the same time (QUORELLA_BENCH_CLI: the program;
// its data, its output and GNU time's figures go to QUORELLA_BENCH_CLI_DIR), so that both figures
// are taken while the machine is the same: on a shared machine they drifted apart by a third
// between one minute and the next when taken one after the other.
function recordWithCommandLine(program, dir) {
  mkdirSync(`${dir}/data`, { recursive: true });
  const timed = spawn("/usr/bin/time", ["-f", "%U %S %M", "-o", `${dir}/time`, program, "record", "--seconds", String(seconds)], {
    env: { ...process.env, XDG_DATA_HOME: `${dir}/data` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  timed.stdout.on("data", (chunk) => (out += chunk));
  timed.stderr.on("data", (chunk) => (err += chunk));
  const done = new Promise((resolve, reject) =>
    timed.on("exit", (code) => {
      if (code !== 0) return reject(new Error(`quorella record failed (${code}): ${err}`));
      const [user, sys, peakKb] = readFileSync(`${dir}/time`, "utf8").trim().split(/\s+/).map(Number);
      resolve({ cpu: user + sys, peakKb, audio: Number(/"seconds":([0-9.]+)/.exec(out)?.[1] ?? 0) });
    }),
  );
  // The recording process itself (time's child): its CPU so far, read while it runs (null once it
  // has ended: it started a moment before the window's recording, so it may end before the last
  // reading of the window's steady part).
  const cpuNow = () => {
    const [pid] = childrenOf(timed.pid);
    return pid ? { at: Date.now(), cpu: cpu(pid) } : null;
  };
  // Ends the recording early (as Ctrl-C would), when the window's run failed midway.
  const stop = () => {
    for (const pid of childrenOf(timed.pid)) process.kill(pid, "SIGINT");
    done.catch(() => {});
  };
  return { done, cpuNow, stop };
}

const cliProgram = process.env.QUORELLA_BENCH_CLI;
const cliDir = process.env.QUORELLA_BENCH_CLI_DIR;
if (!cliProgram || !cliDir) throw new Error("QUORELLA_BENCH_CLI and QUORELLA_BENCH_CLI_DIR are not set: run this through bench/window-record.sh");

// The window composites as on a user's desktop with QUORELLA_BENCH_COMPOSITING=1 (under Xvfb the
// compositing is done by a software GL); without it, as the tests run it.
const compositing = process.env.QUORELLA_BENCH_COMPOSITING === "1";
const app = await openApp({ dataHome: tempDir("quorella-bench-data-"), env: compositing ? { WEBKIT_DISABLE_COMPOSITING_MODE: undefined } : {} });
const { browser } = app;
let cli = null;
let recorded = false;
try {
  await pageReady(browser);
  const field = await browser.$("#login-email");
  await field.waitForExist({ timeout: 30000 });
  await field.setValue(email);
  await (await browser.$("#login-password")).setValue(password);
  await (await browser.$("button=Entrar")).click();
  const start = await browser.$('button[aria-label="Iniciar grabación"]');
  await start.waitForExist({ timeout: 30000 });
  const [root] = app.appPids();
  const processes = () => tree(root);
  const cpuOf = () => processes().reduce((sum, pid) => sum + cpu(pid), 0);
  const names = processes().map((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim());

  // The page settles after sign-in (the recording screen's first answers, the start-up's last
  // repaints): the idle figure is taken once two seconds in a row cost the window at most one
  // clock tick of CPU (30 s at most), so it is the window's steady cost with nothing to show.
  const settleUntil = Date.now() + 30000;
  for (let from = cpuOf(); Date.now() < settleUntil; ) {
    await pause(2000);
    const now = cpuOf();
    if (now - from <= 1 / ticksPerSecond) break;
    from = now;
  }
  const idleFrom = cpuOf();
  await pause(10000);
  const idleCpu = cpuOf() - idleFrom;

  const perProcess = () => Object.fromEntries(processes().map((pid) => [`${readFileSync(`/proc/${pid}/comm`, "utf8").trim()} ${pid}`, cpu(pid)]));
  const eachBefore = perProcess();
  const before = cpuOf();
  cli = recordWithCommandLine(cliProgram, cliDir);
  await start.click();
  await (await browser.$('button[aria-label="Detener grabación"]')).waitForExist({ timeout: 20000 });
  const stop = await browser.$('button[aria-label="Detener grabación"]');
  let peak = 0;
  const end = Date.now() + seconds * 1000;
  // The steady part: from a few seconds after the start to just before the stop, with no WebDriver
  // request in between (only /proc is read), so it tells the cost of a running recording from
  // that of starting and stopping one.
  const steadyFrom = Date.now() + Math.min(steadyLead * 1000, (seconds * 1000) / 4);
  let steady = null;
  let cliLast = null; // the command line's last reading in the steady part
  while (Date.now() < end) {
    if (!steady && Date.now() >= steadyFrom) steady = { at: Date.now(), cpu: cpuOf(), cli: cli.cpuNow() };
    if (steady?.cli) cliLast = cli.cpuNow() ?? cliLast;
    peak = Math.max(peak, processes().reduce((sum, pid) => sum + pssKb(pid), 0));
    await pause(Math.min(1000, Math.max(0, (steady ? end : steadyFrom) - Date.now())));
  }
  const steadySeconds = steady ? (Date.now() - steady.at) / 1000 : 0;
  const steadyCpu = steady ? cpuOf() - steady.cpu : 0;
  // The command line's steady part: from the window's start of it to its own last reading.
  const cliSteady = steady?.cli && cliLast && cliLast.at > steady.cli.at ? (cliLast.cpu - steady.cli.cpu) / ((cliLast.at - steady.cli.at) / 1000) : 0;
  await stop.click();
  await (await browser.$("h2=Grabación completada")).waitForExist({ timeout: 30000 });
  const used = cpuOf() - before;
  const eachAfter = perProcess();
  const each = Object.fromEntries(Object.entries(eachAfter).map(([name, value]) => [name, Number((value - (eachBefore[name] ?? 0)).toFixed(2))]));
  const length = await browser.execute(() => document.querySelector("#finished-heading")?.parentElement?.querySelector("strong")?.textContent ?? "");
  const audio = length.split(":").map(Number).reduce((total, part) => total * 60 + part, 0);
  const commandLine = { ...(await cli.done), steadyCpuPerSecond: cliSteady };
  recorded = true;
  console.log(JSON.stringify({ commandLine, cpu: used, audio, peakPssKb: peak, idleCpuPerSecond: idleCpu / 10, steadyCpu, steadySeconds, steadyLead: (steady ? steady.at - (end - seconds * 1000) : 0) / 1000, processes: names, each, compositing }));
} finally {
  if (cli && !recorded) cli.stop();
  await app.close();
}
