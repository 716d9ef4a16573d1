"""The documentation site as built (make docs, into build/site; DOCS_SITE names another): its reference covers
the stubs, the README's parts land on their pages, and every page renders in headless Chromium (Debian's
`chromium`) with nothing fetched from outside the site. make docs-check runs this file after the build and keeps
the screenshots in build/docs-screens (DOCS_SCREENSHOTS)."""
import ast
import functools
import http.server
import os
import pathlib
import re
import shutil
import socket
import struct
import sys
import threading
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SITE = pathlib.Path(os.environ.get("DOCS_SITE", ROOT / "build" / "site"))
STUBS = ROOT / "python" / "qeltasim-stubs"
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(pathlib.Path(__file__).parent))

BROWSER = shutil.which("chromium")
# docs-check installs it: missing there is a fault, not a reason to skip.
needs_browser = pytest.mark.skipif(BROWSER is None and not os.environ.get("CI"),
                                   reason="needs Debian's chromium (apt-get install chromium)")


@pytest.fixture(scope="module")
def site():
    if not (SITE / "index.html").is_file():
        pytest.fail(f"no site in {SITE}: build it first (make docs)", pytrace=False)
    return SITE


def ids(html):
    return re.findall(r'id="(qeltasim(?:\.\w+)+)"', html)


@pytest.fixture(scope="module")
def reference_ids(site):
    return [i for page in sorted((site / "reference").rglob("*.html")) for i in ids(page.read_text("utf-8"))]


def public_names(stub):
    tree = ast.parse(stub.read_text("utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return ast.literal_eval(node.value)
    return [n.name for n in tree.body
            if isinstance(n, (ast.FunctionDef, ast.ClassDef)) and not n.name.startswith("_")]


def stub_modules():
    """{module: stub} of every public module, found in the stubs, so that a new module is checked too."""
    found = {}
    for stub in sorted(STUBS.rglob("*.pyi")):
        parts = stub.relative_to(STUBS).with_suffix("").parts
        parts = parts[:-1] if parts[-1] == "__init__" else parts
        if any(p.startswith("_") for p in parts) or parts[-1:] in (("math",), ("report",), ("html",), ("timeline",)):
            continue  # private; math only gathers its modules; the report modules implement Recording's methods
        found[".".join(("qeltasim",) + parts)] = stub
    return found


# A name re-exported by a package may be documented in the submodule that defines it.
@pytest.mark.parametrize("module,stub", stub_modules().items())
def test_the_reference_documents_every_public_name(module, stub, reference_ids):
    documented = set(reference_ids)
    missing = [name for name in public_names(stub)
               if not any(i == f"{module}.{name}" or (i.startswith(module + ".") and i.endswith("." + name)
                                                      and i.count(".") == module.count(".") + 2)
                          for i in documented)]
    assert missing == [], f"{module}: not on any reference page (docs/reference/*.md)"


def special(name):
    return name.startswith("__") and name.endswith("__") and name != "__init__"


def test_special_methods_follow_the_named_members(reference_ids):
    order, late = {}, []
    for ident in reference_ids:
        parent, name = ident.rsplit(".", 1)
        seen = order.setdefault(parent, [])
        if not special(name) and any(special(s) for s in seen):
            late.append(ident)
        seen.append(name)
    assert any(special(n) for names in order.values() for n in names)  # the reference has some at all
    assert late == []


README = """\
# qeltasim

Intro text.

## Tools

Lead, before the list.

```python
## not a heading
- **Fenced** not a bullet
```

- **Alpha** (`a`): first line
  continued, with a list of its own:
  - one
  - two
- an unlabelled bullet ends Alpha
- **Beta**: one line.

Lead again, after the list.

### Cost estimates: `costs`

Estimates.

#### Tables

A table.

### Checks

Checks text, as [the estimates](#cost-estimates-costs) and [the tools](#tools) say; [elsewhere](#nowhere).

## Next

Other.
"""

PARTS = [
    ("Tools > lead", ["Lead, before the list.", "## not a heading", "- **Fenced** not a bullet",
                      "- an unlabelled bullet ends Alpha", "Lead again, after the list."],
     ["first line", "Beta", "Estimates.", "Checks text."]),
    ("Tools > Alpha", ["**Alpha** (`a`): first line\ncontinued, with a list of its own:\n- one\n- two\n"],
     ["unlabelled", "Beta", "Lead"]),
    ("Tools > Beta", ["**Beta**: one line.\n"], ["Lead again"]),
    ("Tools > Cost estimates", ["Estimates.\n\n## Tables\n\nA table.\n"], ["Checks text", "###"]),
    ("Tools", ["Lead, before the list.", "## Cost estimates: `costs`", "### Tables", "Checks text"], ["Other."]),
    ("intro", ["Intro text."], ["# qeltasim", "Lead"]),
]


@pytest.fixture
def hook(tmp_path, monkeypatch):
    mkdocs_readme = pytest.importorskip("mkdocs_readme")
    readme = tmp_path / "README.md"
    readme.write_text(README, encoding="utf-8")
    monkeypatch.setattr(mkdocs_readme, "README", readme)
    monkeypatch.setattr(mkdocs_readme, "homes", {})
    page = type("Page", (), {"file": type("File", (), {"src_path": "page.md", "src_uri": "page.md"})()})()
    return lambda marker: mkdocs_readme.on_page_markdown(f"# Page\n\n<!-- readme: {marker} -->\n", page, None, None)


@pytest.mark.parametrize("marker,present,absent", PARTS)
def test_a_page_takes_the_readme_part_it_names(hook, marker, present, absent):
    text = hook(marker)
    assert text.startswith("# Page\n\n")
    for piece in present:
        assert piece in text
    for piece in absent:
        assert piece not in text


def test_a_readme_link_to_its_own_heading_leads_to_the_page_that_shows_it(hook, tmp_path):
    import mkdocs_readme

    def page(uri, text):
        (tmp_path / uri).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / uri).write_text(text, encoding="utf-8")
        return type("File", (), {"abs_src_path": str(tmp_path / uri), "src_uri": uri})()

    pages = [page("insight/costs.md", "<!-- readme: Tools > Cost estimates -->\n"),
             page("tools.md", "<!-- readme: Tools > lead -->\n"),
             page("all.md", "<!-- readme: Tools -->\n")]  # the whole section wins over its lead
    mkdocs_readme.on_files(type("Files", (), {"documentation_pages": lambda self: pages})(), None)
    text = hook("Tools > Checks")
    assert "[the estimates](insight/costs.md)" in text and "[the tools](all.md)" in text
    assert "[elsewhere](#nowhere)" in text  # left for the strict build to report


@pytest.mark.parametrize("marker,message", [
    ("Nothing", "README.md has no section '## Nothing'"),
    ("Tools > Gamma", "README.md's section '## Tools' has no part 'Gamma'"),
    ("Tools > Fenced", "has no part 'Fenced'"),  # a bullet inside a code block is code
    ("Tools > Tables", "has no part 'Tables'"),  # a part is a sub-section of the section itself
])
def test_a_part_the_readme_lacks_stops_the_build(hook, marker, message):
    from mkdocs.exceptions import PluginError
    with pytest.raises(PluginError, match=re.escape(message)):
        hook(marker)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def served(site):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}/"
    server.shutdown()
    thread.join()
    server.server_close()


@pytest.fixture(scope="module")
def browser(served):
    from browser import Browser
    # Every request that is not for the site goes to a port that refuses it: nothing leaves the machine, and
    # the page's own events still show what it asked for.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    chrome = Browser(BROWSER or "chromium", proxy=f"127.0.0.1:{closed.getsockname()[1]}")
    yield chrome
    chrome.close()
    closed.close()


@pytest.fixture(scope="module")
def screens(tmp_path_factory):
    where = os.environ.get("DOCS_SCREENSHOTS")
    path = pathlib.Path(where) if where else tmp_path_factory.mktemp("screens")
    path.mkdir(parents=True, exist_ok=True)
    return path


def pixels(png):
    """The decompressed scan lines of a PNG, and its width."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, data, width = 8, b"", None
    while pos < len(png):
        size, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + size]
        if kind == b"IHDR":
            width = struct.unpack(">I", chunk[:4])[0]
        elif kind == b"IDAT":
            data += chunk
        pos += 12 + size
    return zlib.decompress(data), width


def page_paths():
    if not SITE.is_dir():
        return ["index.html"]  # the site fixture then says how to build it
    return sorted(str(p.relative_to(SITE)) for p in SITE.rglob("*.html"))


@needs_browser
@pytest.mark.parametrize("page", page_paths())
def test_every_page_renders_with_nothing_from_outside(page, served, browser, screens):
    url = served + page.removesuffix("index.html")
    events = browser.visit(url)
    faults = []
    for event in events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Network.requestWillBeSent":
            asked = params["request"]["url"]
            if not asked.startswith((served, "data:")):
                faults.append(f"request outside the site: {asked}")
        elif method == "Network.responseReceived" and params["response"]["status"] >= 400:
            faults.append(f"{params['response']['status']} {params['response']['url']}")
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            faults.append(f"failed: {params.get('errorText')}")
        elif method == "Runtime.exceptionThrown":
            faults.append(f"exception: {params['exceptionDetails'].get('text')}")
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            faults.append(f"console {params['type']}: {params['args']}")
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            faults.append(f"log: {params['entry']['text']}")
    assert faults == [], "\n".join(faults)

    shown = browser.evaluate("""({
        title: document.querySelector('article h1') && document.querySelector('article h1').textContent,
        images: [...document.querySelectorAll('article img')].map(i => [i.getAttribute('src'), i.naturalWidth,
                                                                       i.getBoundingClientRect().width]),
        objects: document.querySelectorAll('article .doc-object').length,
        search: !!document.querySelector('.md-search__input'),
    })""")
    if page != "404.html":
        assert shown["title"] and shown["title"].strip()
    assert shown["search"]
    assert [img for img in shown["images"] if img[1] == 0 or img[2] == 0] == []  # every picture drawn
    if page == "index.html":
        assert {src.rsplit("/", 1)[-1] for src, *_ in shown["images"]} >= {"insight-report.png", "insight-timeline.png"}
    if page.startswith("reference/"):
        assert shown["objects"] > 0

    png = browser.screenshot()
    (screens / (page.removesuffix(".html").replace("/", "-") + ".png")).write_bytes(png)
    data, width = pixels(png)
    assert width == 1280 and len(set(data)) > 16  # drawn, not a blank page
