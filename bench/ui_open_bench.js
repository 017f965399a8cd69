// Opening a 500-step task from the task list and typing into it, in
// Debian's chromium against the whole program, run by hand (it uses the
// fixed ports, so under the machine's port lock):
//   ninja -C <build> velk-agent
//   VELK_AGENT_BIN=<build>/velk-agent flock /tmp/velk-ports.lock node bench/ui_open_bench.js
// Each round starts the program afresh, stores a 5-step and a 500-step task
// and opens each OPENS times from the list (until every row is drawn), then
// types into the middle step of each. The 5-step task is the peer measured
// in the same run: prints medians with their spread and the 500-step
// figures as multiples of the 5-step ones. With VELK_AGENT_BIN_B too, each
// round runs both builds, one after the other.
// Environment: ROUNDS (3), OPENS (3).
'use strict';

const path = require('node:path');
const h = require('../tests/e2e/lib/harness');
const typing = require('../tests/e2e/lib/typing');

const { chromium } = require(path.join(h.REPO, 'frontend', 'node_modules', 'playwright-core'));

const ROUNDS = Number(process.env.ROUNDS || 3);
const OPENS = Number(process.env.OPENS || 3);
const SIZES = [5, 500];

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `${Math.min(...v).toFixed(0)}-${Math.max(...v).toFixed(0)}`;

async function oneRound(browser, binary, into) {
  const root = h.makeTempDir();
  const program = new h.Program(binary, root);
  let context;
  try {
    await program.start();
    context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    let page = await context.newPage();
    await h.openRoute(page, `/token/${program.token}?r=${encodeURIComponent('/')}`);
    await page.getByTestId('account').getByText('local').waitFor();
    for (const count of SIZES) {
      const id = `Big${count}`;
      await typing.storeTask(program, id, count);
      for (let i = 0; i < OPENS; i++) {
        const opened = await typing.openTask(context, page, id, count);
        page = opened.page;
        into[count].open.push(opened.whole);
      }
      into[count].key.push(median(await typing.keystrokes(page, count)));
    }
  } finally {
    if (context) await context.close().catch(() => undefined);
    await h.tearDown({ program, root });
  }
}

async function main() {
  const builds = [process.env.VELK_AGENT_BIN, process.env.VELK_AGENT_BIN_B].filter(Boolean);
  if (builds.length === 0) throw new Error('VELK_AGENT_BIN must name the velk-agent program');
  const results = builds.map(() => Object.fromEntries(SIZES.map((n) => [n, { open: [], key: [] }])));
  const browser = await h.launchPlainChromium(chromium);
  try {
    for (let round = 0; round < ROUNDS; round++) {
      for (let b = 0; b < builds.length; b++) await oneRound(browser, builds[b], results[b]);
    }
  } finally {
    await browser.close();
  }
  console.log(`opening a task from the list until every row is drawn, and a keystroke in it (${ROUNDS} rounds, ${OPENS} openings each)`);
  builds.forEach((bin, b) => {
    const r = results[b];
    const [small, big] = SIZES.map((n) => r[n]);
    console.log(`${builds.length > 1 ? (b === 0 ? 'A' : 'B') : ''} ${bin}`);
    for (const n of SIZES) {
      console.log(`  ${String(n).padStart(3)} steps: open ${median(r[n].open)} ms (${spread(r[n].open)}), keystroke ${median(r[n].key).toFixed(1)} ms (${spread(r[n].key)})`);
    }
    console.log(`  500 steps against 5: open ${(median(big.open) / median(small.open)).toFixed(2)}x, keystroke ${(median(big.key) / median(small.key)).toFixed(2)}x`);
  });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
