// The page: the model and seed chosen, the run drawn as its generations come from the simulation's
// worker, then the chart, summary and slides that the chart's worker draws from the run's
// Score.csv, and the presentation view of the slides.
// The page's state is in body's data-state: loading, ready, running, drawing, done or failed;
// data-chart is "ready" once the chart's Python is loaded, data-runs counts the runs started, and
// data-presenting is there while the presentation view is open.

const LARGEST_SEED = 4294967295;

const elements = Object.fromEntries(
  ["controls", "model", "model-note", "seed", "seed-refusal", "pace", "run", "status", "progress", "generation",
   "cooperators", "decline", "console-line", "result", "download-score", "download-chart", "chart", "summary",
   "present", "slide-downloads", "presentation", "slide-count", "previous-slide", "next-slide", "leave-presentation",
   "slides", "slide-said"]
    .map((id) => [id, document.getElementById(id)]));

let models = [];
let simulation = null;
let chartWorker = null;
let chartReady = false;
let current = null; // the run under way or last drawn
let runs = 0;

function setState(state) {
  document.body.dataset.state = state;
}

function say(text) {
  elements.status.textContent = text;
}

function fail(text) {
  setState("failed");
  say(text);
  elements.run.disabled = models.length === 0;
}

// A seed as the console program's --seed takes it: decimal digits only, from 0 to 2^32 - 1.
export function seedProblem(text) {
  if (!/^[0-9]+$/.test(text) || BigInt(text) > BigInt(LARGEST_SEED)) {
    return `'${text}': give a whole number from 0 to ${LARGEST_SEED}`;
  }
  return null;
}

function chosenModel() {
  return models[Number(elements.model.value)];
}

function showModelNote() {
  const model = chosenModel();
  const note = elements["model-note"];
  if (model && model.depends_on_ties) {
    note.textContent = "In this model a defector earns exactly what a cooperator earns, so which of them the"
      + " ranking renews is left to the order its sort leaves equals in. The browser's C++ library leaves them in"
      + " another order than the console program's: this run differs from the console program's, as a run on"
      + " another C library does.";
    note.hidden = false;
  } else {
    note.hidden = true;
    note.textContent = "";
  }
}

// The live drawing: the count of cooperators of each generation so far, on an axis of
// generations that widens as the run goes on.
const drawing = {
  counts: [],
  population: 1024,
  generations: 10000,
  pending: false,
};

function niceSpan(last, total) {
  for (const span of [100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000]) {
    if (last < span) {
      return Math.min(span, total);
    }
  }
  return total;
}

function draw() {
  drawing.pending = false;
  const canvas = elements.decline;
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
  }
  const context = canvas.getContext("2d");
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  context.clearRect(0, 0, width, height);
  const font = getComputedStyle(canvas).fontSize;
  const size = parseFloat(font);
  context.font = `${font} ${getComputedStyle(document.body).fontFamily}`;
  const left = size * 4.5;
  const bottom = height - size * 2.6;
  const top = size * 0.8;
  const right = width - size * 1.5;
  const counts = drawing.counts;
  const span = Math.max(1, niceSpan(counts.length, drawing.generations) - 1);
  const x = (generation) => left + (right - left) * generation / span;
  const y = (count) => bottom - (bottom - top) * count / drawing.population;
  context.strokeStyle = "#555";
  context.fillStyle = "#222";
  context.lineWidth = 1;
  context.beginPath();
  context.moveTo(left, top);
  context.lineTo(left, bottom);
  context.lineTo(right, bottom);
  context.stroke();
  context.textAlign = "right";
  context.textBaseline = "middle";
  for (const count of [0, drawing.population / 2, drawing.population]) {
    context.fillText(String(count), left - size * 0.4, y(count));
  }
  context.textAlign = "center";
  context.textBaseline = "top";
  for (const generation of [0, Math.round(span / 2), span]) {
    context.fillText(String(generation), x(generation), bottom + size * 0.3);
  }
  context.fillText("generation", (left + right) / 2, bottom + size * 1.4);
  context.save();
  context.translate(size * 0.9, (top + bottom) / 2);
  context.rotate(-Math.PI / 2);
  context.fillText("cooperators", 0, -size * 0.5);
  context.restore();
  if (counts.length > 0) {
    context.strokeStyle = "#1f3f8f";
    context.lineWidth = Math.max(2, size / 6);
    context.beginPath();
    // At most a few points a pixel: the line is the same, and drawing it stays quick.
    const step = Math.max(1, Math.floor(counts.length / ((right - left) * 4)));
    context.moveTo(x(0), y(counts[0]));
    for (let generation = step; generation < counts.length; generation += step) {
      context.lineTo(x(generation), y(counts[generation]));
    }
    context.lineTo(x(counts.length - 1), y(counts[counts.length - 1]));
    context.stroke();
  }
}

function scheduleDraw() {
  if (!drawing.pending) {
    drawing.pending = true;
    requestAnimationFrame(draw);
  }
}

// Told to screen readers every few seconds, quietly; the figures on the page are always current.
const ANNOUNCE_EVERY = 10000; // milliseconds
let lastAnnounced = 0;

function showProgress(force) {
  const counts = drawing.counts;
  if (counts.length === 0) {
    return;
  }
  const generation = counts.length - 1;
  elements.generation.textContent = `${generation} of ${drawing.generations - 1}`;
  elements.cooperators.textContent = `${counts[generation]} of ${drawing.population}`;
  const now = performance.now();
  if (force || now - lastAnnounced > ANNOUNCE_EVERY) {
    lastAnnounced = now;
    elements.progress.textContent = `Generation ${generation}: ${counts[generation]} cooperators.`;
  }
}

function startRun(event) {
  event.preventDefault();
  const text = elements.seed.value;
  const problem = seedProblem(text);
  const refusal = elements["seed-refusal"];
  if (problem !== null) {
    refusal.textContent = `Refused: ${problem}.`;
    refusal.hidden = false;
    elements.seed.setAttribute("aria-invalid", "true");
    elements.seed.focus();
    return;
  }
  refusal.hidden = true;
  refusal.textContent = "";
  elements.seed.removeAttribute("aria-invalid");
  const model = chosenModel();
  runs += 1;
  document.body.dataset.runs = String(runs);
  current = {number: runs, model, seed: Number(text), started: performance.now(), chunks: []};
  drawing.counts = [];
  drawing.population = model.values.width * model.values.height;
  drawing.generations = model.values.generations;
  elements.result.hidden = true;
  elements["console-line"].textContent = "";
  elements.generation.textContent = "–";
  elements.cooperators.textContent = "–";
  setState("running");
  // The drawing in sight, where a small screen has it below the controls; the focus stays put.
  const live = document.getElementById("live");
  if (elements.decline.getBoundingClientRect().bottom > window.innerHeight) {
    live.scrollIntoView({block: "start"});
  }
  lastAnnounced = performance.now();
  elements.progress.textContent = "";
  say(`Running ${model.label}, seed ${text} …`);
  scheduleDraw();
  simulation.postMessage({
    type: "start",
    run: current.number,
    module: new URL(model.module, document.baseURI).href,
    values: model.values,
    floats: model.floats,
    seed: current.seed,
    pace: Number(elements.pace.value),
  });
}

function receiveGenerations(message) {
  if (!current || message.run !== current.number) {
    return;
  }
  current.chunks.push(message.records);
  for (const record of message.records.split("\n")) {
    if (record !== "") {
      drawing.counts.push(Number(record.split(";")[2]));
    }
  }
  elements["console-line"].textContent = message.consoleLine;
  showProgress(false);
  scheduleDraw();
}

function finishRun(message) {
  if (!current || message.run !== current.number) {
    return;
  }
  const score = current.chunks.join("");
  current.score = new TextEncoder().encode(score);
  current.ran = performance.now();
  // For benchmarks/web-speed.py: the run, and the module's own share of it.
  performance.measure("cooperation:run", {start: current.started, end: current.ran});
  performance.measure("cooperation:module", {start: current.started, duration: message.computing});
  showProgress(true);
  setState("drawing");
  say(`The run is done (generation ${drawing.counts.length - 1}); drawing its chart …`);
  chartWorker.postMessage({
    type: "draw",
    run: current.number,
    score: current.score,
    environment: {...current.model.environment, COOPERATION_SEED: String(current.seed)},
  });
}

function replaceLink(link, bytes, type) {
  if (link.href.startsWith("blob:")) {
    URL.revokeObjectURL(link.href);
  }
  link.href = URL.createObjectURL(new Blob([bytes], {type}));
}

let chartImage = null;

function replaceImage(image, bytes) {
  if (chartImage !== null) {
    URL.revokeObjectURL(chartImage);
  }
  chartImage = URL.createObjectURL(new Blob([bytes], {type: "image/svg+xml"}));
  image.src = chartImage;
}

function showChart(message) {
  if (!current || message.run !== current.number) {
    return;
  }
  if (message.status !== 0 || !message.svg || !message.slides || message.slides.length === 0) {
    fail(`The chart could not be drawn: ${message.errors || "the visualiser gave no reason"}`);
    return;
  }
  // Shown as an image of its own file: none of its ids or styles mix with the page's.
  const image = new Image();
  image.alt = `The chart of this run (${current.model.label}, seed ${current.seed}), as the visualiser draws it;`
    + " its summary follows as text.";
  replaceImage(image, message.svg);
  elements.chart.replaceChildren(image);
  // Its first line break only ends the console's "Done" line.
  elements.summary.textContent = message.summary.replace(/^\n/, "");
  replaceLink(elements["download-score"], current.score, "text/csv");
  replaceLink(elements["download-chart"], message.svg, "image/svg+xml");
  showSlides(message.slides);
  elements.result.hidden = false;
  current.drawn = performance.now();
  performance.measure("cooperation:chart", {start: current.ran, end: current.drawn});
  performance.measure("cooperation:run-to-chart", {start: current.started, end: current.drawn});
  setState("done");
  say(`Done: ${current.model.label}, seed ${current.seed}. The chart and its summary are below.`);
}

// The presentation view: the visualiser's slides, each inline (their ids are their own, so they
// keep apart from each other's and the page's), one shown at a time, fitted to the screen.
const presentation = {
  slides: [], // {name, element, title}
  current: 0,
  open: false,
  fullscreen: false, // whether the view went full screen, so that leaving full screen leaves it too
  links: [],
};

// The slide's own heading: a panel's title, "Summary", ...; the notes have none but their name.
function slideTitle(name, svg) {
  const heading = svg.querySelector('text[font-weight="bold"]');
  if (heading) {
    return heading.textContent;
  }
  const words = name.replace(/^[0-9]+-/, "").replace(/\.svg$/, "").replaceAll("-", " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

function showSlides(slides) {
  for (const link of presentation.links) {
    URL.revokeObjectURL(link);
  }
  presentation.links = [];
  const parser = new DOMParser();
  const decoder = new TextDecoder();
  presentation.slides = slides.map(([name, bytes], index) => {
    const parsed = parser.parseFromString(decoder.decode(bytes), "image/svg+xml").documentElement;
    const svg = document.importNode(parsed, true);
    const title = slideTitle(name, svg);
    // A panel is a picture, named by its title; the summary's and the notes' texts are read as text.
    if (/^[0-9]+-(summary|notes)/.test(name)) {
      svg.setAttribute("role", "group");
    } else {
      svg.setAttribute("role", "img");
    }
    svg.setAttribute("aria-label", title);
    const element = document.createElement("div");
    element.className = "slide";
    element.setAttribute("role", "group");
    element.setAttribute("aria-roledescription", "slide");
    element.setAttribute("aria-label", `${index + 1} of ${slides.length}`);
    element.dataset.name = name;
    element.hidden = true;
    element.append(svg);
    const url = URL.createObjectURL(new Blob([bytes], {type: "image/svg+xml"}));
    presentation.links.push(url);
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.textContent = name;
    link.setAttribute("aria-label", `Download the slide ${name}: ${title}`);
    item.append(link);
    return {name, element, title, item};
  });
  elements.slides.replaceChildren(...presentation.slides.map((slide) => slide.element));
  elements["slide-downloads"].replaceChildren(...presentation.slides.map((slide) => slide.item));
}

function showSlide(index) {
  const slides = presentation.slides;
  const wanted = Math.max(0, Math.min(slides.length - 1, index));
  presentation.current = wanted;
  for (const [i, slide] of slides.entries()) {
    slide.element.hidden = i !== wanted;
  }
  elements["slide-count"].textContent = `${wanted + 1} / ${slides.length}`;
  // Not disabled at the ends, which would drop the focus out of the view: only marked so.
  elements["previous-slide"].setAttribute("aria-disabled", String(wanted === 0));
  elements["next-slide"].setAttribute("aria-disabled", String(wanted === slides.length - 1));
  elements["slide-said"].textContent = `Slide ${wanted + 1} of ${slides.length}: ${slides[wanted].title}`;
  document.body.dataset.slide = String(wanted + 1);
}

const PAGE_PARTS = ["header", "main", "footer"];

function openPresentation() {
  if (presentation.open || presentation.slides.length === 0) {
    return;
  }
  presentation.open = true;
  for (const part of PAGE_PARTS) {
    document.querySelector(part).inert = true;
  }
  elements.presentation.hidden = false;
  document.body.dataset.presenting = "";
  showSlide(0);
  elements["next-slide"].focus();
  // Full screen where the browser allows it, so that a projector's 1920 x 1080 are all the
  // slide's; where it does not, the view fills the window.
  presentation.fullscreen = false;
  if (document.fullscreenEnabled && !document.fullscreenElement) {
    elements.presentation.requestFullscreen().then(() => {
      presentation.fullscreen = true;
    }, () => {});
  }
}

function leavePresentation() {
  if (!presentation.open) {
    return;
  }
  presentation.open = false;
  elements.presentation.hidden = true;
  for (const part of PAGE_PARTS) {
    document.querySelector(part).inert = false;
  }
  delete document.body.dataset.presenting;
  delete document.body.dataset.slide;
  // Back where the view was opened from; out of full screen first, as the browser keeps the rest
  // of the page out of reach until then.
  const back = () => elements.present.focus();
  if (document.fullscreenElement) {
    document.exitFullscreen().then(back, back);
  } else {
    back();
  }
}

// The keys a presenter's remote sends, and Escape.
const SLIDE_KEYS = {ArrowRight: 1, ArrowDown: 1, PageDown: 1, ArrowLeft: -1, ArrowUp: -1, PageUp: -1};

function presentationKey(event) {
  if (!presentation.open || event.altKey || event.ctrlKey || event.metaKey) {
    return;
  }
  const last = presentation.slides.length - 1;
  if (event.key in SLIDE_KEYS) {
    showSlide(presentation.current + SLIDE_KEYS[event.key]);
  } else if (event.key === "Home" || event.key === "End") {
    showSlide(event.key === "Home" ? 0 : last);
  } else if (event.key === "Escape") {
    leavePresentation();
  } else {
    return;
  }
  event.preventDefault();
}

function fullscreenChanged() {
  // Full screen left by the browser's own keys (Escape, F11): the view goes with it.
  if (presentation.open && presentation.fullscreen && document.fullscreenElement !== elements.presentation) {
    presentation.fullscreen = false;
    leavePresentation();
  }
}

function receiveFromChart(event) {
  const message = event.data;
  if (message.type === "ready") {
    chartReady = true;
    document.body.dataset.chart = "ready";
    if (document.body.dataset.state === "ready") {
      say("Ready: choose a model and a seed, and press Run.");
    }
  } else if (message.type === "chart") {
    showChart(message);
  } else if (message.type === "failed") {
    fail(`The chart's Python could not be loaded: ${message.error}`);
  }
}

function receiveFromSimulation(event) {
  const message = event.data;
  if (message.type === "generations") {
    receiveGenerations(message);
  } else if (message.type === "done") {
    finishRun(message);
  } else if (message.type === "failed" && current && message.run === current.number) {
    fail(`The run failed: ${message.error}`);
  }
}

async function start() {
  // Both workers start at once: the chart's Python takes a few seconds to load, the simulation none.
  chartWorker = new Worker(new URL("chart-worker.js", import.meta.url), {type: "module"});
  chartWorker.onmessage = receiveFromChart;
  chartWorker.onerror = () => fail("The chart's worker could not be started.");
  simulation = new Worker(new URL("simulation-worker.js", import.meta.url), {type: "module"});
  simulation.onmessage = receiveFromSimulation;
  simulation.onerror = () => fail("The simulation's worker could not be started.");
  try {
    const response = await fetch(new URL("models.json", import.meta.url));
    if (!response.ok) {
      throw new Error(`models.json: ${response.status} ${response.statusText}`);
    }
    models = (await response.json()).models;
  } catch (error) {
    fail(`The list of models could not be read: ${error.message}`);
    return;
  }
  for (const [index, model] of models.entries()) {
    const option = new Option(model.label, String(index), model.published, model.published);
    elements.model.append(option);
  }
  showModelNote();
  elements.model.addEventListener("change", showModelNote);
  elements.pace.addEventListener("change", () => {
    simulation.postMessage({type: "pace", pace: Number(elements.pace.value)});
  });
  elements.controls.addEventListener("submit", startRun);
  elements.present.addEventListener("click", openPresentation);
  elements["previous-slide"].addEventListener("click", () => showSlide(presentation.current - 1));
  elements["next-slide"].addEventListener("click", () => showSlide(presentation.current + 1));
  elements["leave-presentation"].addEventListener("click", leavePresentation);
  document.addEventListener("keydown", presentationKey);
  document.addEventListener("fullscreenchange", fullscreenChanged);
  window.addEventListener("resize", scheduleDraw);
  scheduleDraw();
  // A run needs no Python: the chart's worker draws it once its Python is there.
  elements.run.disabled = false;
  setState("ready");
  say(chartReady ? "Ready: choose a model and a seed, and press Run."
    : "Ready: choose a model and a seed, and press Run (the chart's Python is still loading).");
}

start();
