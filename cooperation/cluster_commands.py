"""A sweep for a cluster: the programs built as a step of their own, and the runs printed as shell
commands (several runs a command where asked) with a Slurm array job that runs them. Every path
is named from the folder the commands are printed in, so that any node that mounts it runs them."""

import os
import shlex

from . import CHECKOUT
from .build import default_build_folder, require_build_tools
from .console import write_text
from .errors import SweepError
from .files import write_whole
from .progress import SWEEP, Progress
from .sweep_plan import Sweep, make_folder
from .text import plural, shown


SCRIPT = os.path.join(CHECKOUT, SWEEP)  # the entry script, which printed commands run
SLURM_ARRAY_SIZE = 1000  # the most tasks an array may have where MaxArraySize is Slurm's default


def build_only(arguments, out, err):
    """Builds the programs of the sweep's models, and names each; returns the exit status."""
    progress = Progress(err)
    sweep = Sweep.from_arguments(arguments, progress)
    make_folder(arguments.build_folder, "the build folder")
    require_build_tools(err)
    builds = sweep.build(sweep.models)
    lines = [f"built {model.label()}: {shown(build.program)}\n" for model, (build, _, _) in builds.items()]
    return 0 if write_text(out, "".join(lines)) else progress.failure()


def one_line(path, what):
    """A path that a printed command of one line can carry; SweepError otherwise."""
    if any(ord(character) < 32 or ord(character) == 127 for character in path):
        raise SweepError(f"--print-commands: {what} {shown(path)} holds a line break or another control character,"
                         " which a command of one line cannot carry: choose one without")
    return path


def print_commands(arguments, out, err):
    """Plans the runs not done yet (building their programs first, unless --no-build), and prints
    one command per task of runs-per-task runs, with the Slurm array job that runs them where
    asked for; returns the exit status."""
    progress = Progress(err)
    sweep = Sweep.from_arguments(arguments, progress)
    one_line(sweep.out, "the sweep's folder")
    one_line(sweep.build_root, "the build folder")
    one_line(arguments.python, "the interpreter")
    if arguments.slurm_script is not None:
        # sbatch reads its options from the script's own lines, and drops a backslash there.
        if "\\" in one_line(os.path.abspath(arguments.slurm_script), "the Slurm script"):
            raise SweepError(f"--slurm-script: {shown(arguments.slurm_script)} holds a backslash, which a line"
                             " of options to sbatch cannot carry: choose a path without")
    make_folder(arguments.build_folder, "the build folder")
    make_folder(arguments.out, "the sweep's folder")
    jobs, _, _ = sweep.to_do(arguments.build, err)
    jobs = sweep.write_plans(jobs)
    # The default build folder, in the checkout, is named from here as the checkout is.
    given = os.path.isabs(arguments.build_folder) and arguments.build_folder != default_build_folder()
    build = sweep.build_root if given else relative(sweep.build_root)
    command = [arguments.python, as_path(relative(SCRIPT)), "--build-folder", as_path(build), "--run"]
    folders = [folder if os.path.isabs(arguments.out) else relative(folder) for folder, _ in jobs]
    per_task = arguments.runs_per_task
    lines = [" ".join(shlex.quote(word) for word in command + [as_path(f) for f in folders[i:i + per_task]]) + "\n"
             for i in range(0, len(folders), per_task)]
    if arguments.slurm_script is not None and lines:
        write_slurm_script(arguments.slurm_script, lines, len(folders))
    if not write_text(out, "".join(lines)):
        return progress.failure()
    total = sweep.total
    tasks = f"{plural(len(lines), 'command')} printed, " + (
        "one a run" if per_task == 1 else f"{plural(per_task, 'run')} a command")
    aggregate = " ".join(shlex.quote(word) for word in command[:2] + ["--aggregate", as_path(arguments.out)])
    progress.say(f"{tasks} ({total - len(folders)} of {total} done already); once they have run, {aggregate}"
                 " draws the ensemble")
    if arguments.slurm_script is not None:
        script = shlex.quote(as_path(arguments.slurm_script))
        if not lines:
            progress.say(f"no run is left to do: {script} was not written")
        else:
            progress.say(f"wrote {script}: submit it from this folder with sbatch {script}")
        if len(lines) > SLURM_ARRAY_SIZE:
            progress.say(f"its array of {len(lines)} tasks is more than a Slurm of the default MaxArraySize takes"
                         f" ({SLURM_ARRAY_SIZE}): ask its administrator, or put more runs in a task (--runs-per-task)")
    return 0


def relative(path):
    """A path as printed commands give it: from the folder they are printed in."""
    return os.path.relpath(path)


def as_path(path):
    """A path that no command line takes for an option."""
    return path if not path.startswith("-") else os.path.join(".", path)


SLURM_SCRIPT = """#!/bin/bash
# A Slurm array job of {tasks}: each runs one of the commands below, {runs_per_task}.
# Submit it with sbatch from the folder sweep.py printed it in: the paths are relative to that one.
#SBATCH --job-name=cooperation-sweep
#SBATCH --array=1-{count}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={output}
set -euo pipefail
if [ ! -f {script} ]; then
    echo "no {script} in $PWD: submit this job from the folder sweep.py printed it in" >&2
    exit 2
fi
case "$SLURM_ARRAY_TASK_ID" in
{cases}*) echo "no task $SLURM_ARRAY_TASK_ID in this job of {tasks}" >&2; exit 2 ;;
esac
"""


def write_slurm_script(path, lines, runs):
    """The array job of these commands, one task a line, and its log folder beside it."""
    logs = os.path.join(os.path.dirname(os.path.abspath(path)), "slurm-logs")
    make_folder(logs, "the job's log folder")
    per_task = "one run each" if len(lines) == runs else "its runs one after the other"
    cases = "".join(f"{number}) exec {line.rstrip()} ;;\n" for number, line in enumerate(lines, 1))
    # Slurm reads % in a file name as a pattern of its own: %% is a %.
    output = shlex.quote(as_path(relative(logs)).replace("%", "%%") + "/%A_%a.out")
    script = SLURM_SCRIPT.format(count=len(lines), tasks=plural(len(lines), "task"), runs_per_task=per_task,
                                 output=output, script=shlex.quote(as_path(relative(SCRIPT))), cases=cases)
    try:
        write_whole(path, script)
        os.chmod(path, 0o755)
    except OSError as error:
        raise SweepError(f"cannot write {shown(path)}: {error.strerror}") from None
