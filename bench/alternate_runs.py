#!/usr/bin/env python3
"""Times short commands run by run in turn (A, B, C, A, B, C, ...), so a burst of load from other
users of the machine hits every command alike; the order within a round rotates so none always
runs first. Prints the median wall and CPU (user + system, from the child's rusage) per command.

Usage: alternate_runs.py RUNS LABEL=COMMAND... [--json FILE]
A COMMAND is split on whitespace and started without a shell (leading VAR=value words are added to
its environment); its output goes to /dev/null and a non-zero exit stops the benchmark (a failing
command is not a fast one).
"""
import json
import os
import statistics
import sys
import time


def parse(argument):
    label, command = argument.split("=", 1)
    words = command.split()
    env = dict(os.environ)
    while words and "=" in words[0] and not words[0].startswith("/"):
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    return label, (words, env)


def run_once(command, devnull):
    argv, env = command
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed (status {status})")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    args = sys.argv[1:]
    json_file = None
    if "--json" in args:
        i = args.index("--json")
        json_file = args[i + 1]
        del args[i:i + 2]
    runs = int(args[0])
    commands = [parse(argument) for argument in args[1:]]
    devnull = os.open(os.devnull, os.O_WRONLY)
    for _, command in commands:  # warm-up: page cache, dynamic loader cache
        for _ in range(3):
            run_once(command, devnull)
    samples = {label: ([], []) for label, _ in commands}
    for round_number in range(runs):
        shift = round_number % len(commands)
        for label, command in commands[shift:] + commands[:shift]:
            wall, cpu = run_once(command, devnull)
            samples[label][0].append(wall)
            samples[label][1].append(cpu)
    results = {label: {"wall_ms": statistics.median(w) * 1000, "cpu_ms": statistics.median(c) * 1000,
                       "wall_min_ms": min(w) * 1000}
               for label, (w, c) in samples.items()}
    for label, r in results.items():
        print(f"{label:34} median wall {r['wall_ms']:6.1f} ms (min {r['wall_min_ms']:5.1f}), "
              f"CPU {r['cpu_ms']:5.1f} ms")
    if json_file:
        with open(json_file, "w") as out:
            json.dump(results, out)


if __name__ == "__main__":
    main()
