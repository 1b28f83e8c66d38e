"""Benchmarks of lumora against numpy and peer libraries.

    python bench/bench.py <flat|approx|persist|disk|all> [options]

Each sub-command lives in its own module `bench_<name>.py` beside this file
and exposes `add_arguments(parser)` (optional) and `run(args)`. A sub-command
whose module is not there yet reports that it is not available.
"""
import argparse
import importlib
import os
import sys

SUBCOMMANDS = ("flat", "approx", "persist", "disk")


def load(name):
    """The module bench_<name>, or None when it does not exist (yet)."""
    try:
        return importlib.import_module(f"bench_{name}")
    except ModuleNotFoundError as error:
        if error.name != f"bench_{name}":
            raise  # the module exists but one of its own imports is missing
        return None


def build_parser(modules):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in SUBCOMMANDS + ("all",):
        # `all` gathers every module's options; shared names must not clash.
        sub = commands.add_parser(name, conflict_handler="resolve")
        for module in ([modules[name]] if name != "all" else modules.values()):
            if module is not None and hasattr(module, "add_arguments"):
                module.add_arguments(sub)
    return parser


def run_one(name, module, args):
    if module is None:
        print(f"\n[{name}] not available: bench/bench_{name}.py does not exist yet")
        return
    module.run(args)


def main(argv=None):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    modules = {name: load(name) for name in SUBCOMMANDS}
    args = build_parser(modules).parse_args(argv)
    names = SUBCOMMANDS if args.command == "all" else (args.command,)
    for name in names:
        run_one(name, modules[name], args)


if __name__ == "__main__":
    main()
