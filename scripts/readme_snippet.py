"""Prints the first fenced code block of a README section, so that tests run
the README's quick starts exactly as written.

usage: python scripts/readme_snippet.py "SECTION TITLE" LANG [README]
"""
import re
import sys
from pathlib import Path


def snippet(readme: str, section: str, lang: str) -> str:
    start = readme.find(f"\n## {section}\n")
    if start < 0:
        raise SystemExit(f"README has no section '## {section}'")
    body = readme[start + 1 :]
    end = body.find("\n## ", 1)
    body = body if end < 0 else body[:end]
    m = re.search(rf"```{re.escape(lang)}\n(.*?)```", body, re.S)
    if m is None:
        raise SystemExit(f"section '{section}' has no ```{lang} block")
    return m.group(1)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    path = Path(sys.argv[3]) if len(sys.argv) == 4 else Path(__file__).resolve().parents[1] / "README.md"
    sys.stdout.write(snippet(path.read_text(), sys.argv[1], sys.argv[2]))
