// node bench/group-pss.mjs PID...: the processes' proportional set size as if nothing else on the
// machine shared their pages, in MB: each resident page counts 1/n, n being how many of the given
// processes map it. PSS proper also divides by processes outside the group (another program's web
// process sharing WebKit's code), so on a busy machine it moves with whatever else runs; this does
// not. Needs the pages' frame numbers from /proc/PID/pagemap (root); prints "-" without them.
import { closeSync, openSync, readFileSync, readSync } from "node:fs";

const PAGE = 4096;
const PRESENT = 1n << 63n;
const FRAME = (1n << 55n) - 1n;
const SLICE = 65536;  // pages read at once
const entries = Buffer.alloc(SLICE * 8);

// The frames of one process's resident pages (a frame mapped twice in it counts once).
function framesOf(pid) {
  const frames = new Set();
  const smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
  const pagemap = openSync(`/proc/${pid}/pagemap`, "r");
  try {
    let range = null;
    for (const line of smaps.split("\n")) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (head) {
        range = [BigInt(`0x${head[1]}`), BigInt(`0x${head[2]}`)];
        continue;
      }
      const rss = /^Rss:\s+(\d+)/.exec(line);
      if (!rss || !range || rss[1] === "0") continue;
      // Read in slices: some mappings reserve gigabytes of which a few pages are resident.
      const first = Number(range[0] / BigInt(PAGE));
      const end = Number(range[1] / BigInt(PAGE));
      for (let at = first; at < end; at += SLICE) {
        const count = Math.min(SLICE, end - at);
        const got = readSync(pagemap, entries, 0, count * 8, at * 8);
        for (let i = 0; i + 8 <= got; i += 8) {
          const entry = entries.readBigUInt64LE(i);
          if (entry & PRESENT) frames.add(entry & FRAME);
        }
      }
    }
  } finally {
    closeSync(pagemap);
  }
  return frames;
}

// Summed over the processes, 1/n for each of a frame's n mappers makes each frame of the group
// count once: the group's PSS "alone" is the number of distinct frames it maps.
const all = new Set();
let read = 0;
for (const pid of process.argv.slice(2)) {
  try {
    for (const frame of framesOf(pid)) all.add(frame);
    read += 1;
  } catch {
    // the process ended meanwhile
  }
}
// Without the rights to read frame numbers, every present page reads as frame 0.
console.log(read === 0 || (all.size === 1 && all.has(0n)) ? "-" : ((all.size * PAGE) / 1048576).toFixed(1));
