#!/usr/bin/env python3
"""The table of messages (docs/messages.md) and the manual page written from
it (docs/manual_page.py): every text that the installer's own code can show
has its row, the page renders cleanly and holds every row, and a page made
for another release names that release's version and no other.

It reads files and runs cmake and groff: no root and no namespace needed.
"""

import glob
import importlib.util
import os
import re
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("KALVO_SOURCE_DIR", os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
DOCS = os.path.join(SOURCE_DIR, "docs")
MESSAGES = os.path.join(DOCS, "messages.md")
TEMPLATE = os.path.join(DOCS, "kalvo-installer.1.in")
RELEASE_DIR = os.path.join(SOURCE_DIR, "release")


def load_generator():
    spec = importlib.util.spec_from_file_location("manual_page", os.path.join(DOCS, "manual_page.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


manual_page = load_generator()

# ---- The texts the installer defines ------------------------------------------

# Comments, string literals (kept whole, escapes and all), names with their
# "::" qualifiers, and any other character.
TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|[A-Za-z_][\w:]*|\S',
                   re.S)
# The calls whose string literals are texts a user can read; Error::system's
# first literal is the operation that starts its text ("sync <path>: ...").
MESSAGE_CALLS = {"Error::text", "Error::wrap", "writeMessage", "std::snprintf"}
# printf conversions and the "%w" of Error::wrap: where the run fills in.
CONVERSION = re.compile(r"%[-+ #0-9.]*(?:ll|l|z)?[a-zA-Z%]")


def installer_units():
    """The installer's own sources: not its tests, test fixtures or the
    release tool (kalvo-release), whose texts docs/shipping.md documents."""
    for path in sorted(glob.glob(os.path.join(SOURCE_DIR, "src", "*.cc"))):
        name = os.path.basename(path)
        if not (name.endswith("_test.cc") or name.startswith(("release_", "test"))):
            yield path


def unquote(literal):
    escapes = {"n": "\n", "r": "\r", "t": "\t"}
    return re.sub(r"\\(x[0-9A-Fa-f]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if m.group(1).startswith("x")
                  else escapes.get(m.group(1), m.group(1)), literal[1:-1])


def literal_runs(tokens):
    """The texts of adjacent string literals among `tokens`, one a run."""
    runs, current = [], None
    for token in tokens:
        if token.startswith('"'):
            current = (current or "") + unquote(token)
        elif current is not None:
            runs.append(current)
            current = None
    if current is not None:
        runs.append(current)
    return runs


def call_arguments(tokens, open_index):
    """The tokens between the parenthesis at `open_index` and its match."""
    depth = 0
    for index in range(open_index, len(tokens)):
        depth += {"(": 1, ")": -1}.get(tokens[index], 0)
        if depth == 0:
            return tokens[open_index + 1:index]
    raise ValueError("unbalanced parenthesis")


def defined_texts(path):
    """(pieces, operations) of one unit: the pieces of text its messages are
    made of (literals cut where the run fills something in), and the
    operations of its system errors."""
    with open(path, encoding="utf-8") as f:
        tokens = [t for t in TOKEN.findall(f.read()) if not t.startswith(("//", "/*"))]
    pieces, operations = [], []
    for index, token in enumerate(tokens):
        calls = index + 1 < len(tokens) and tokens[index + 1] == "("
        if calls and token in MESSAGE_CALLS:
            pieces += literal_runs(call_arguments(tokens, index + 1))
        elif calls and token == "Error::system":
            operations += literal_runs(call_arguments(tokens, index + 1))[:1]
        elif token == "char" and re.fullmatch(r"k[A-Z]\w*", tokens[index + 1]) and \
                tokens[index + 2] == "[":
            # A named text, "const char kName[] = ..."; a table of digits is none.
            end = tokens.index(";", index)
            pieces += [run for run in literal_runs(tokens[index:end]) if " " in run.strip()]
    words = []
    for piece in pieces:
        for part in CONVERSION.split(piece):
            part = " ".join(part.split())
            if re.search(r"[^\W\d_]{2}", part):
                words.append(part)
    return words, operations


# ---- The table ------------------------------------------------------------------

def table_rows():
    """(texts, meaning, remedy) of each message row of docs/messages.md."""
    with open(MESSAGES, encoding="utf-8") as f:
        lines = f.read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("|"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = manual_page.cells(line)
        if re.fullmatch(r"\*\*.+\*\*", cells[0]) and not cells[1] and not cells[2]:
            continue
        rows.append((manual_page.message_texts(cells[0]), cells[1], cells[2]))
    return rows


def table_texts():
    return [text for texts, _, _ in table_rows() for text in texts]


def render(page_path):
    """The page as the terminal shows it, on lines long enough that no text
    is broken, with groff's warnings."""
    rendered = subprocess.run(["groff", "-k", "-t", "-man", "-Tutf8", "-ww", "-rLL=1000n",
                               "-P-cbou", page_path], capture_output=True, text=True)
    return rendered.stdout, rendered.stderr


class TableTest(unittest.TestCase):
    def test_every_text_of_the_installer_has_its_row(self):
        texts = table_texts()
        missing = []
        for path in installer_units():
            words, operations = defined_texts(path)
            unit = os.path.basename(path)
            missing += ["%s: %r" % (unit, w) for w in words if not any(w in t for t in texts)]
            # "sync <path>: ...", also inside another ("nettoyage ... : unlinkat <path>: ...").
            missing += ["%s: %s ..." % (unit, op) for op in operations
                        if not any(re.search(r"(^|: )%s " % re.escape(op), t) for t in texts)]
        self.assertEqual(missing, [], "texts of the installer without a row in docs/messages.md")

    def test_the_texts_are_found_in_the_code(self):
        # The search above finds something to check in each kind of place.
        words, operations = defined_texts(os.path.join(SOURCE_DIR, "src", "download.cc"))
        for expected in ["copie en cache différente du paquet attendu ; fichier conservé",
                         "téléchargement interrompu ; reprise disponible",
                         "Téléchargement de KALVO :", "Mo à recevoir.", "Paquet vérifié."]:
            self.assertIn(expected, words)
        self.assertIn("sync", operations)

    def test_a_text_with_a_typographic_apostrophe_has_its_straight_twin(self):
        for texts, _, _ in table_rows():
            for index, text in enumerate(texts):
                if "\u2019" in text:
                    with self.subTest(text):
                        self.assertEqual(texts[index + 1:index + 2], [text.replace("\u2019", "'")])

    def test_every_row_says_what_it_means_and_what_to_do(self):
        for texts, meaning, remedy in table_rows():
            with self.subTest(texts[0]):
                self.assertTrue(meaning and remedy)


class PageTest(unittest.TestCase):
    def test_the_page_renders_cleanly_and_holds_every_row(self):
        with tempfile.TemporaryDirectory() as work:
            page = os.path.join(work, "kalvo-installer.1")
            manual_page.main(TEMPLATE, MESSAGES, RELEASE_DIR, "0.4.39", page)
            shown, warnings = render(page)
        self.assertEqual(warnings, "")
        shown = " ".join(shown.split())
        for text in table_texts():
            with self.subTest(text):
                self.assertIn(" ".join(text.replace("<version>", "0.4.39").split()), shown)

    def test_markup_the_page_cannot_show_stops_the_build(self):
        row = "| Message | What it means | What to do |\n|---|---|---|\n"
        cases = [
            ("a placeholder outside code", row + "| `a` | the `<b>` and <c> | d |\n"),
            ("a message not in code", row + "| a | b | c |\n"),
            ("a table of two columns", "| a | b |\n|---|---|\n| `c` | d |\n"),
            ("a third-level heading", row + "| `a` | b | c |\n\n### d\n"),
            ("indented text outside a list", row + "| `a` | b | c |\n\n  d\n"),
            ("no table at all", "## a\n"),
        ]
        for what, markdown in cases:
            with self.subTest(what):
                with self.assertRaises(manual_page.MarkdownError):
                    manual_page.convert(markdown)
        self.assertTrue(manual_page.convert(row + "| `a` | the `<b>` | d |\n"))

    def test_a_page_made_for_another_release_names_that_version_only(self):
        """The build's page of a release of another version, through CMake
        as scripts/build-release makes it: no 0.4.39 left anywhere."""
        with tempfile.TemporaryDirectory() as work:
            release = os.path.join(work, "release")
            os.mkdir(release)
            with open(os.path.join(release, "release.cmake"), "w") as f:
                f.write('set(KALVO_PINNED_VERSION "9.8.7")\n'
                        'set(KALVO_DOWNLOAD_HOST "downloads.example.invalid")\n')
            digest = "ab" * 32
            rows = ",\n".join(
                '{"kind": "%s", "filename": "kalvo-9.8.7.%s", "bytes": %d, "sha256": "%s", '
                '"url": "https://downloads.example.invalid/downloads/artifacts/'
                'project-launchers/objects/%s"}' % (kind, kind, size, digest, digest)
                for kind, size in (("rpm", 1000), ("deb", 2000)))
            with open(os.path.join(release, "contract.json"), "w") as f:
                f.write('{"schema": 1, "project": "kalvo", "version": "9.8.7", '
                        '"packages": [%s]}\n' % rows)
            build = os.path.join(work, "build")
            subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja",
                            "-DKALVO_TESTS=OFF", "-DKALVO_RELEASE_DIR=" + release],
                           check=True, capture_output=True)
            subprocess.run(["cmake", "--build", build, "--target", "manual-page"], check=True,
                           capture_output=True)
            with open(os.path.join(build, "kalvo-installer.1"), encoding="utf-8") as f:
                page = f.read()
        self.assertIn('.TH KALVO-INSTALLER 1 "" "kalvo-installer 9.8.7"', page)
        self.assertIn("~/.cache/Torvanel/KALVO/installer\\-9.8.7/%s.deb" % digest, page)
        self.assertIn("KALVO 9.8.7 : contrat des deux paquets vérifié.", page)
        self.assertEqual([line for line in page.splitlines() if "0.4.39" in line], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
