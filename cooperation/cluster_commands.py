"""A sweep for a cluster: the programs built as a step of their own, and the runs printed as shell
commands (several runs a command where asked) with a Slurm array job that runs them. Every path
is named from the folder the commands are printed in, so that any node that mounts it runs them."""

import itertools
import os
import re
import shlex
import shutil
import subprocess

from . import CHECKOUT
from .build import default_build_folder, require_build_tools
from .console import write_text
from .errors import SweepError
from .files import write_whole
from .folders import Lock, UnsafeFolder
from .plan_file import Plan
from .progress import SWEEP, Progress
from .sweep_plan import Sweep, make_folder
from .text import plural, shown


SCRIPT = os.path.join(CHECKOUT, SWEEP)  # the entry script, which printed commands run
SLURM_ARRAY_SIZE = 1001  # Slurm's default MaxArraySize: the task numbers of an array stay below it


def build_only(arguments, out, err):
    """Builds the programs of the sweep's models, and names each; returns the exit status."""
    progress = Progress(err)
    sweep = Sweep.from_arguments(arguments, progress)
    make_folder(arguments.build_folder, "the build folder")
    sweep.check_locks(out_too=False)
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
    """Plans the runs not done yet (building their programs first, unless --no-build) in one plan
    file, and prints one command per task of runs-per-task runs, with the Slurm array job that
    runs them where asked for; returns the exit status."""
    progress = Progress(err)
    sweep = Sweep.from_arguments(arguments, progress)
    one_line(sweep.out, "the sweep's folder")
    one_line(sweep.build_root, "the build folder")
    one_line(arguments.python, "the interpreter")
    if arguments.slurm_script is not None:
        # sbatch reads its options from the script's own lines, and drops a backslash there.
        for path, what in ((os.path.abspath(arguments.slurm_script), "--slurm-script"),
                           (os.getcwd(), "the folder the commands are printed in")):
            if "\\" in one_line(path, what):
                raise SweepError(f"{what}: {shown(path)} holds a backslash, which a line of options to sbatch"
                                 " cannot carry: choose a path without")
    make_folder(arguments.build_folder, "the build folder")
    make_folder(arguments.out, "the sweep's folder")
    sweep.check_locks()
    plan = Plan.of(sweep.not_done(), arguments.runs_per_task, sweep.sources,
                   True if sweep.charted is None else list(sweep.charted), sweep.compress)
    if plan.total and arguments.build:
        require_build_tools(err)
        sweep.build([model for model, _ in plan.runs])
    path = write_plan(sweep.out, plan) if plan.total else None
    # The default build folder, in the checkout, is named from here as the checkout is.
    given = os.path.isabs(arguments.build_folder) and arguments.build_folder != default_build_folder()
    build = sweep.build_root if given else relative(sweep.build_root)
    command = [arguments.python, as_path(relative(SCRIPT)), "--build-folder", as_path(build)]
    named = (lambda p: p) if os.path.isabs(arguments.out) else relative
    if path is not None:
        command += ["--plan", as_path(named(path))]
    # A thousand lines at a time: the commands of a million runs are never held at once.
    lines = command_lines(plan, command, sweep, named)
    while True:
        chunk = "".join(itertools.islice(lines, 1000))
        if not chunk:
            break
        if not write_text(out, chunk):
            return progress.failure()
    total, to_do = sweep.total, plan.total
    tasks = f"{plural(plan.tasks, 'command')} printed, " + (
        "one a run" if plan.runs_per_task == 1 else f"{plural(plan.runs_per_task, 'run')} a command")
    aggregate = " ".join(shlex.quote(word) for word in command[:2] + ["--aggregate", as_path(arguments.out)])
    progress.say(f"{tasks} ({total - to_do} of {total} done already); once they have run, {aggregate}"
                 " draws the ensemble")
    if arguments.slurm_script is not None:
        if not plan.tasks:
            progress.say(f"no run is left to do: {shlex.quote(as_path(arguments.slurm_script))} was not written")
        else:
            limit = arguments.max_array_size or max_array_size()
            scripts = write_slurm_scripts(arguments.slurm_script, command, plan.tasks, limit - 1, plan.runs_per_task)
            shown_scripts = [shlex.quote(as_path(script)) for script in scripts]
            if len(scripts) == 1:
                progress.say(f"wrote {shown_scripts[0]}: submit it with sbatch {shown_scripts[0]} (it runs in this"
                             " folder, from wherever it is submitted)")
            else:
                progress.say(f"its {plan.tasks} tasks are more than an array of a Slurm whose MaxArraySize is {limit}"
                             f" takes, so they are {len(scripts)} array jobs: wrote {' '.join(shown_scripts)}; submit"
                             " each with sbatch")
    return 0


def write_plan(out, plan):
    """The plan written into the sweep's folder, under the sweep's lock (two prints at once write
    one after the other); its path."""
    try:
        lock = Lock(out, wait=True)
    except OSError as error:
        raise SweepError(f"cannot open the sweep's folder {shown(out)}: {error.strerror}") from None
    try:
        return plan.write(out)
    except UnsafeFolder as problem:
        raise SweepError(f"cannot write the plan in {shown(out)}: {problem}") from None
    except OSError as error:
        raise SweepError(f"cannot write the plan in {shown(out)}: {error.strerror}") from None
    finally:
        lock.release()


def command_lines(plan, command, sweep, named):
    """The printed commands, each naming its runs' folders, runs-per-task a line."""
    folders = []
    for model, seed in plan.every_run():
        folders.append(as_path(named(sweep.folder(model, seed))))
        if len(folders) == plan.runs_per_task:
            yield " ".join(shlex.quote(word) for word in command + ["--run"] + folders) + "\n"
            folders = []
    if folders:
        yield " ".join(shlex.quote(word) for word in command + ["--run"] + folders) + "\n"


def max_array_size():
    """The most tasks an array job may have on this cluster, as its scontrol says (an array's
    task numbers stay below it), or Slurm's default where it cannot be asked."""
    scontrol = shutil.which("scontrol")
    if scontrol is not None:
        try:
            shown_config = subprocess.run([scontrol, "show", "config"], stdin=subprocess.DEVNULL,
                                          capture_output=True, text=True, errors="replace", timeout=30).stdout
            found = re.search(r"^MaxArraySize\s*=\s*([0-9]+)\s*$", shown_config, re.MULTILINE)
            if found and int(found.group(1)) > 1:
                return int(found.group(1))
        except (OSError, subprocess.SubprocessError):
            pass
    return SLURM_ARRAY_SIZE


def relative(path):
    """A path as printed commands give it: from the folder they are printed in."""
    return os.path.relpath(path)


def as_path(path):
    """A path that no command line takes for an option."""
    return path if not path.startswith("-") else os.path.join(".", path)


# Every path in it is data: assigned in single quotes and passed as words, never inside double
# quotes, where a quote would end them or $(...) run. sbatch reads its own lines' quotes.
SLURM_SCRIPT = """#!/bin/bash
# A Slurm array job of {tasks}{part}: each runs {runs_per_task} of the sweep's plan, which it finds
# by its task number. It runs in the folder sweep.py printed it in (--chdir below), from wherever
# it is submitted, with the paths relative to that folder: the nodes see it at the same path.
#SBATCH --job-name=cooperation-sweep
#SBATCH --array=1-{count}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --chdir={folder}
#SBATCH --output={output}
set -euo pipefail
script={script}
if [ ! -f "$script" ]; then
    printf 'no %s in %s: run this job in the folder sweep.py printed it in\\n' "$script" "$PWD" >&2
    exit 2
fi
task=${{SLURM_ARRAY_TASK_ID:-}}
case $task in
''|*[!0-9]*) printf "no task '%s' in this job of {tasks}\\n" "$task" >&2; exit 2 ;;
esac
exec {command} --run-task "$((10#$task + {offset}))"
"""


def write_slurm_scripts(path, command, tasks, largest, runs_per_task):
    """The array jobs of a plan's tasks, each of at most largest tasks, and their log folder
    beside them: one at path, or where the tasks need several, one a part beside it (array-1.sh,
    array-2.sh, ...). Returns their paths."""
    logs = os.path.join(os.path.dirname(os.path.abspath(path)), "slurm-logs")
    make_folder(logs, "the job's log folder")
    parts = -(-tasks // largest)
    root, extension = os.path.splitext(path)
    paths = [path] if parts == 1 else [f"{root}-{part}{extension}" for part in range(1, parts + 1)]
    # Slurm reads % in a file name as a pattern of its own: %% is a %.
    output = shlex.quote(as_path(relative(logs)).replace("%", "%%") + "/%A_%a.out")
    folder = shlex.quote(os.getcwd())
    words = " ".join(shlex.quote(word) for word in command)
    for part, script_path in enumerate(paths):
        count = min(largest, tasks - part * largest)
        script = SLURM_SCRIPT.format(
            count=count, tasks=plural(count, "task"), output=output, folder=folder, command=words,
            offset=part * largest,
            runs_per_task="one run" if runs_per_task == 1 else f"{runs_per_task} runs",
            part="" if parts == 1 else
            f", part {part + 1} of {parts} (tasks {part * largest + 1}-{part * largest + count})",
            script=shlex.quote(as_path(relative(SCRIPT))))
        try:
            # A name the file system gave as bytes that are no text goes in as those bytes.
            write_whole(script_path, script.encode("utf-8", "surrogateescape"))
            os.chmod(script_path, 0o755)
        except OSError as error:
            raise SweepError(f"cannot write {shown(script_path)}: {error.strerror}") from None
    return paths
