#!/usr/bin/env python3
"""Validates a kvcheck run report against its published JSON Schema.

usage: validate_report.py SCHEMA REPORT
Exits 0 when the report is valid, 1 (with the reasons) when it is not."""
import json
import sys

import jsonschema


def main():
    schema_path, report_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    # The report is UTF-8 by contract: a byte that is not is an error here.
    with open(report_path, encoding="utf-8", errors="strict") as f:
        report = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
    for error in errors:
        print("/".join(str(p) for p in error.path) + ": " + error.message)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
