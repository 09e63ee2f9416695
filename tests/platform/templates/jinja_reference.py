"""Renders template cases with Python's Jinja2, the reference for our engine.

Reads {"cases": [{"files": {name: source}, "data": {...}}]} on stdin and writes a JSON list
with {"out": text} or {"error": message} per case. The main template is "snippet.j2".
"""
import json
import sys

import jinja2


def shout(s, suffix="!"):
    return str(s).upper() + suffix


def main():
    cases = json.load(sys.stdin)["cases"]
    results = []
    for case in cases:
        env = jinja2.Environment(
            loader=jinja2.DictLoader(case["files"]),
            trim_blocks=True,
            lstrip_blocks=True,
            autoescape=True,
            extensions=["jinja2.ext.do"],
        )
        env.globals["shout"] = shout
        try:
            results.append({"out": env.get_template("snippet.j2").render(**case["data"])})
        except Exception as e:  # the test only checks that both engines fail
            results.append({"error": "%s: %s" % (type(e).__name__, e)})
    json.dump(results, sys.stdout)


main()
