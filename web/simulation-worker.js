// The simulation's worker: a model's WebAssembly module, run through its C interface at the pace
// the page asks for, each batch of generations posted as the program prints and archives them.
// Messages in: start {run, module, values, floats, seed, pace}, pace {pace}. Out: generations
// {run, records, consoleLine}, done {run, computing: the milliseconds spent in the module},
// failed {run, error}.

const TICK = 50; // milliseconds between batches at a pace a class can follow

const loaded = new Map(); // module URL -> the instantiated module
let current = null;

function decoder(module) {
  const decode = new TextDecoder();
  return (pointer) => {
    const bytes = module.HEAPU8;
    let end = pointer;
    while (bytes[end] !== 0) {
      end += 1;
    }
    return decode.decode(bytes.subarray(pointer, end));
  };
}

async function instance(url) {
  // Only a module of the site itself is ever loaded.
  if (new URL(url).origin !== self.location.origin) {
    throw new Error(`${url} is not one of this site's modules`);
  }
  if (!loaded.has(url)) {
    const factory = (await import(url)).default;
    loaded.set(url, await factory());
  }
  return loaded.get(url);
}

// The module must be the model the page offers under its name.
function checkModel(module, values, floats) {
  const built = {
    renewed: module._cooperation_renewed(),
    width: module._cooperation_width(),
    height: module._cooperation_height(),
    generations: module._cooperation_generations(),
    threshold: module._cooperation_threshold(),
    defector_bonus: module._cooperation_defector_bonus(),
  };
  const wanted = {...values, threshold: floats.threshold, defector_bonus: floats.defector_bonus};
  for (const [name, value] of Object.entries(built)) {
    if (value !== wanted[name]) {
      throw new Error(`the module was built with ${name} ${value}, not the ${wanted[name]} of the model chosen`);
    }
  }
}

function stop() {
  if (current && current.timer !== null) {
    clearTimeout(current.timer);
  }
  current = null;
}

function advance(run, count) {
  const module = run.module;
  const began = performance.now();
  const ran = module._cooperation_advance(count);
  run.computing += performance.now() - began;
  if (module._cooperation_failed()) {
    throw new Error("Score.csv could not be written in the browser's memory");
  }
  run.done += ran;
  if (ran > 0) {
    const lines = run.text(module._cooperation_console_lines()).split("\n");
    postMessage({
      type: "generations",
      run: run.number,
      records: run.text(module._cooperation_records()),
      consoleLine: lines[lines.length - 2] ?? "",
    });
  }
  return ran;
}

function finish(run) {
  postMessage({type: "done", run: run.number, computing: run.computing});
  current = null;
}

// Runs what the pace makes due since the pace was last set, then waits for the next tick.
function tick(run) {
  run.timer = null;
  if (current !== run) {
    return;
  }
  try {
    const remaining = run.generations - run.done;
    let due = remaining;
    if (Number.isFinite(run.pace)) {
      const elapsed = (performance.now() - run.since) / 1000;
      due = Math.min(remaining, Math.floor(run.doneSince + elapsed * run.pace) - run.done);
    }
    if (due > 0) {
      advance(run, due);
    }
    if (run.done >= run.generations) {
      finish(run);
      return;
    }
    run.timer = setTimeout(() => tick(run), TICK);
  } catch (error) {
    postMessage({type: "failed", run: run.number, error: String(error.message ?? error)});
    current = null;
  }
}

function setPace(run, pace) {
  run.pace = pace;
  run.since = performance.now();
  run.doneSince = run.done;
}

async function start(message) {
  stop();
  const run = {number: message.run, done: 0, timer: null, computing: 0};
  current = run;
  try {
    const module = await instance(message.module);
    if (current !== run) {
      return;
    }
    checkModel(module, message.values, message.floats);
    run.module = module;
    run.text = decoder(module);
    run.generations = module._cooperation_generations();
    const error = module._cooperation_start(message.seed >>> 0);
    if (error !== 0) {
      throw new Error(`Score.csv could not be opened in the browser's memory (error ${error})`);
    }
    setPace(run, message.pace);
    // The first generation at once, whatever the pace: the run's start is no wait.
    advance(run, 1);
    run.doneSince = run.done;
    tick(run);
  } catch (error) {
    postMessage({type: "failed", run: run.number, error: String(error.message ?? error)});
    if (current === run) {
      current = null;
    }
  }
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === "start") {
    start(message);
  } else if (message.type === "pace" && current && current.module) {
    setPace(current, message.pace);
  }
};
