"""MkDocs hooks: pages take their text from the README's sections, and the reference reads the type stubs.

The README: so the site and the README never drift.

A page line `<!-- readme: Title -->` becomes the body of the README section headed `## Title` (up to the next
heading of that level), its sub-headings raised one level to sit under the page's own title.
`<!-- readme: Title > Part -->` takes one part of that section, so that a page can show one feature of a long
section: `lead` (its text outside sub-sections and labelled bullets), a top-level bullet that starts with
`**Part**` (as a paragraph), or the sub-section whose `### ` heading starts with Part (its body, its own
sub-headings raised to the page's level 2). A title or part the README does not have stops the build.

A README link to one of its own headings (`[Level budget](#level-budget)`) leads to the page that shows that
heading's text.
"""
import pathlib
import posixpath
import re
import shutil

from markdown.extensions.toc import slugify
from mkdocs.exceptions import PluginError

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
# mkdocstrings finds a stub-only package in a folder named like the module: the stubs are laid out there.
STUBS, STUB_PATH = ROOT / "python" / "qeltasim-stubs", ROOT / "build" / "docs-stubs"
MARKER = re.compile(r"^<!-- readme: (.+?)(?: > (.+?))? -->$", re.M)
FENCE = re.compile(r"^(```|~~~)")
BULLET = re.compile(r"^- \*\*(.+?)\*\*")
LINK = re.compile(r"\]\(#([\w-]+)\)")
# {README heading's anchor: the page (src_uri) that shows its text}, gathered from the pages' markers.
homes = {}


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


def parts(body):
    """{"lead": text, ("bullet", label): text, ("section", title): text} of a section body as sections() gives
    it (its sub-sections at level 2). A sub-section runs to the next; a labelled bullet to the next bullet or
    the first unindented line after it."""
    found, lead, key, lines, fenced = {}, [], None, [], False
    for line in body.splitlines():
        fence = bool(FENCE.match(line.lstrip()))
        if not fenced:
            bullet = BULLET.match(line)
            if line.startswith("## "):
                if key is not None:
                    found[key] = lines
                key, lines = ("section", line[3:].strip()), []
                continue
            if key is None or key[0] == "bullet":
                if bullet:
                    if key is not None:
                        found[key] = lines
                    key, lines = ("bullet", bullet.group(1)), []
                elif key is not None and (line.startswith("- ") or line[:1] not in ("", " ")):
                    found[key], key = lines, None
        if fence:
            fenced = not fenced
        if key is None:
            lead.append(line)
        elif key[0] == "bullet":
            lines.append(line[2:] if line.startswith(("- ", "  ")) else line)
        else:
            lines.append(line[1:] if not fenced and line.startswith("###") else line)
    if key is not None:
        found[key] = lines
    found["lead"] = lead
    return {k: "\n".join(v).strip() + "\n" for k, v in found.items()}


def part(body, name):
    """The part `name` of a section body: "lead", a bullet's label, or the start of a sub-section's title."""
    for key, text in parts(body).items():
        if key == name == "lead" or key == ("bullet", name) or (key[0] == "section" and key[1].startswith(name)):
            return text
    return None


def on_files(files, config):
    known = sections(README.read_text(encoding="utf-8"))
    homes.clear()
    found = []  # (rank, anchor, page): a whole section's page before the page of its lead
    for file in files.documentation_pages():
        for title, name in MARKER.findall(pathlib.Path(file.abs_src_path).read_text(encoding="utf-8")):
            if not name or name == "lead":
                found.append((0 if not name else 1, slugify(title, "-"), file.src_uri))
            elif title in known:
                found += [(0, slugify(key[1], "-"), file.src_uri) for key in parts(known[title])
                          if key != "lead" and key[0] == "section" and key[1].startswith(name)]
    for _, anchor, uri in sorted(found, key=lambda f: f[0]):
        homes.setdefault(anchor, uri)
    return files


def relink(text, page):
    def target(match):
        home = homes.get(match.group(1))
        if home is None:
            return match.group(0)  # a heading no page shows: the strict build reports the link
        return f"]({posixpath.relpath(home, posixpath.dirname(page.file.src_uri) or '.')})"

    return LINK.sub(target, text)


def on_page_markdown(markdown, page, config, files):
    if not MARKER.search(markdown):
        return markdown
    known = sections(README.read_text(encoding="utf-8"))

    def body(match):
        title, name = match.groups()
        if title not in known:
            raise PluginError(f"{page.file.src_path}: README.md has no section '## {title}'")
        if name is None:
            return relink(known[title], page)
        text = part(known[title], name)
        if text is None:
            raise PluginError(f"{page.file.src_path}: README.md's section '## {title}' has no part '{name}'")
        return relink(text, page)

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
