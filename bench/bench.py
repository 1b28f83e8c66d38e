"""Benchmarks of lumora against numpy and peer libraries.

    python bench/bench.py <flat|approx|persist|disk|bulk|batch|all> [options]

Each sub-command lives in its own module `bench_<name>.py` beside this file
and exposes `add_arguments(parser)` (optional) and `run(args)`. `all` runs
every one, each with its own defaults; an option given to `all` reaches
every sub-command that knows it.
"""
import argparse
import importlib
import os
import sys

SUBCOMMANDS = ("flat", "approx", "persist", "disk", "bulk", "batch")


def module_parser(name, module):
    parser = argparse.ArgumentParser(prog=f"bench.py {name}")
    if hasattr(module, "add_arguments"):
        module.add_arguments(parser)
    return parser


def main(argv=None):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    top = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    top.add_argument("command", choices=SUBCOMMANDS + ("all",))
    top.add_argument("options", nargs=argparse.REMAINDER,
                     help="options of the sub-command (see bench.py <command> --help)")
    chosen = top.parse_args(argv)
    names = SUBCOMMANDS if chosen.command == "all" else (chosen.command,)
    for name in names:
        module = importlib.import_module(f"bench_{name}")
        parser = module_parser(name, module)
        if chosen.command == "all":
            args, _ = parser.parse_known_args(chosen.options)
        else:
            args = parser.parse_args(chosen.options)
        module.run(args)


if __name__ == "__main__":
    main()
