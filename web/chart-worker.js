// The chart's worker: Pyodide, loaded from the site's own copy, runs the visualiser's package on a
// run's Score.csv as python3 Visualize.py --slides runs it after a console run, and returns the
// chart, its slides and the summary. Messages in: draw {run, score, environment}. Out: ready,
// chart {run, status, svg, slides: [[file name, bytes], ...], summary, errors}, failed {error}.

import {loadPyodide} from "./pyodide/pyodide.mjs";

const site = new URL("./", import.meta.url);

async function load() {
  const pyodide = await loadPyodide({
    indexURL: new URL("pyodide/", site).href,
    stdout: () => {},
    stderr: () => {},
  });
  const [archive, script] = await Promise.all([
    fetch(new URL("cooperation.zip", site)).then((response) => response.arrayBuffer()),
    fetch(new URL("page_chart.py", site)).then((response) => response.text()),
  ]);
  pyodide.unpackArchive(archive, "zip", {extractDir: "/home/pyodide/checkout"});
  pyodide.runPython(script);
  return pyodide.globals.get("draw_chart");
}

const ready = load();
ready.then(() => postMessage({type: "ready"}),
  (error) => postMessage({type: "failed", error: String(error.message ?? error)}));

self.onmessage = async (event) => {
  const message = event.data;
  if (message.type !== "draw") {
    return;
  }
  let drawChart;
  try {
    drawChart = await ready;
  } catch {
    return; // already reported
  }
  try {
    const result = drawChart(message.score, message.environment).toJs({dict_converter: Object.fromEntries});
    postMessage({type: "chart", run: message.run, ...result});
  } catch (error) {
    postMessage({type: "chart", run: message.run, status: 1, svg: null, slides: [], summary: "",
      errors: String(error.message ?? error)});
  }
};
