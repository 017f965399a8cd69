// Runs `evaluate` scripts. This page is sandboxed: an opaque origin with no
// extension APIs and no page of the task in reach; a script sees only the
// copy of the run state (and the input variable) it is given.

function compile(script) {
  // A bare expression gives its value; a body gives what it returns.
  try {
    return new Function('state', 'input', `"use strict"; return (${script}\n);`);
  } catch (_) {
    return new Function('state', 'input', `"use strict";\n${script}`);
  }
}

window.addEventListener('message', async (ev) => {
  const { id, script, state, input } = ev.data || {};
  if (!id || ev.source !== window.parent) return;
  let answer;
  try {
    const fn = compile(String(script));
    let result = await fn(state, input);
    // Only plain data goes back.
    result = result === undefined ? null : JSON.parse(JSON.stringify(result));
    answer = { id, result };
  } catch (err) {
    answer = { id, error: err && err.message ? err.message : String(err) };
  }
  ev.source.postMessage(answer, '*');
});
