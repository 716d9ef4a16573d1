"""MkDocs hooks: pages take their text from the README's sections, and the reference reads the type stubs.

The README: so the site and the README never drift.

A page line `<!-- readme: Title -->` becomes the body of the README section headed `## Title` (up to the next
heading of that level), its sub-headings raised one level to sit under the page's own title. A title the
README does not have stops the build.
"""
import pathlib
import re
import shutil

from mkdocs.exceptions import PluginError

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
# mkdocstrings finds a stub-only package in a folder named like the module: the stubs are laid out there.
STUBS, STUB_PATH = ROOT / "python" / "qeltasim-stubs", ROOT / "build" / "docs-stubs"
MARKER = re.compile(r"^<!-- readme: (.+?) -->$", re.M)
FENCE = re.compile(r"^(```|~~~)")


def sections(text):
    """{title: body} of the level-2 sections, with "intro" for the text before the first of them."""
    found, title, lines, fenced = {}, "intro", [], False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
        if not fenced and line.startswith("## "):
            found[title] = lines
            title, lines = line[3:].strip(), []
        elif not fenced and title == "intro" and line.startswith("# "):
            continue  # the README's own title: the site has its name
        else:
            lines.append(line[1:] if not fenced and line.startswith("###") else line)
    found[title] = lines
    return {t: "\n".join(body).strip() + "\n" for t, body in found.items()}


def on_page_markdown(markdown, page, config, files):
    if not MARKER.search(markdown):
        return markdown
    known = sections(README.read_text(encoding="utf-8"))

    def body(match):
        title = match.group(1)
        if title not in known:
            raise PluginError(f"{page.file.src_path}: README.md has no section '## {title}'")
        return known[title]

    return MARKER.sub(body, markdown)


def lay_out_stubs():
    shutil.rmtree(STUB_PATH, ignore_errors=True)
    shutil.copytree(STUBS, STUB_PATH / "qeltasim")


def on_startup(command, dirty):
    # Before any plugin reads its configuration: mkdocstrings drops a search path that does not exist yet, so
    # a first build in a fresh checkout would find no stubs.
    lay_out_stubs()


def on_config(config):
    lay_out_stubs()  # again on every rebuild of `mkdocs serve`, for stubs edited meanwhile
    return config
