"""Benchmarks of lumora against numpy and peer libraries.

    python bench/bench.py [--results FILE] <flat|approx|build|persist|disk|bulk|batch|filter|shards|all> [options]
    python bench/bench.py [--results FILE] approx,flat [options]

Each sub-command lives in its own module `bench_<name>.py` beside this file
and exposes `add_arguments(parser)` (optional) and `run(args)`. `all` runs
every one, each with its own defaults, and a comma-separated list the ones
it names; an option given to several sub-commands reaches every one that
knows it. With --results the figures of the
sub-commands that record them (flat, approx, filter) and a description of the
machine are written to FILE as JSON, for bench/plot.py.
"""
import argparse
import importlib
import json
import os
import platform
import sys

SUBCOMMANDS = ("flat", "approx", "build", "persist", "disk", "bulk", "batch", "filter", "shards")


def module_parser(name, module):
    parser = argparse.ArgumentParser(prog=f"bench.py {name}")
    if hasattr(module, "add_arguments"):
        module.add_arguments(parser)
    return parser


def cpu_model():
    """The processor's model name (Linux), else what `platform` knows."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def write_results(path, figures):
    import lumora

    machine = {"cpu": cpu_model(), "cores": os.cpu_count(), "system": platform.platform(),
               "python": platform.python_version(), "lumora": lumora.__version__}
    with open(path, "w") as out:
        json.dump({"machine": machine, **figures}, out, indent=1)
    print(f"\nfigures written to {path}")


def commands(text):
    """The sub-commands `text` names: one, several joined by commas, or all."""
    if text == "all":
        return SUBCOMMANDS
    names = tuple(text.split(","))
    unknown = [name for name in names if name not in SUBCOMMANDS]
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown sub-command {unknown[0]!r}")
    return names


def main(argv=None):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    top = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    top.add_argument("--results", metavar="FILE", help="write the figures to FILE as JSON")
    top.add_argument("command", type=commands,
                     help="one of %s, several joined by commas, or all" % ", ".join(SUBCOMMANDS))
    top.add_argument("options", nargs=argparse.REMAINDER,
                     help="options of the sub-command (see bench.py <command> --help)")
    chosen = top.parse_args(argv)
    names = chosen.command
    for name in names:
        module = importlib.import_module(f"bench_{name}")
        parser = module_parser(name, module)
        if len(names) > 1:
            args, _ = parser.parse_known_args(chosen.options)
        else:
            args = parser.parse_args(chosen.options)
        module.run(args)
    if chosen.results:
        import common

        write_results(chosen.results, common.RESULTS)


if __name__ == "__main__":
    main()
