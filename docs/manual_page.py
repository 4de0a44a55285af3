#!/usr/bin/env python3
"""Writes the manual page of kalvo-installer for one release.

    manual_page.py TEMPLATE MESSAGES RELEASE_DIR VERSION OUTPUT

TEMPLATE (docs/kalvo-installer.1.in) is the page in roff with three
placeholders: @VERSION@, @PACKAGES@ (the packages of RELEASE_DIR's
contract.json, for a machine without internet) and @MESSAGES@ (the table of
messages and the notes after it, converted from MESSAGES, docs/messages.md,
from its table on). `<version>` in MESSAGES becomes VERSION, so that the
page names the version of the file it ships with and no other.

The web page and the manual page are one text this way. The converter
takes only the markdown that docs/messages.md uses: "## " headings,
paragraphs, "- " lists, indented code, the table of three columns whose
rows of one bold cell are subsections, `code`, **bold**, [links](...), and
<br> between the texts of a row's first cell. Anything else stops the build,
rather than reaching the page as stray markup.
"""

import json
import os
import re
import sys

KIND_HOSTS = {"deb": "Debian, Ubuntu and their derivatives",
              "rpm": "Fedora, RHEL and its rebuilds, openSUSE"}
INLINE = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\[([^\]]+)\]\([^)\s]+\)")


class MarkdownError(Exception):
    pass


def escape(text):
    """Plain text as roff: no character of it is read as a request or escape."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text.replace("'", "\\(aq").replace("\u2019", "\\(cq")


def code(text):
    """A code span: bold, its <placeholders> in italics, and no word of it
    hyphenated (\\%), which would put a hyphen into a command or a path."""
    parts = re.split(r"(<[^<>\s][^<>]*>)", text)
    body = "".join("\\fI%s\\fP" % escape(p) if p.startswith("<") else escape(p) for p in parts)
    return "\\fB\\%%%s\\fR" % re.sub(r" (?=\S)", r" \\%", body)


def inline(text):
    """A line of prose, with its code spans, bold and links."""
    out, end = [], 0
    for match in INLINE.finditer(text):
        out.append(plain(text[end:match.start()]))
        if match.group(1) is not None:
            out.append(code(match.group(1)))
        elif match.group(2) is not None:
            out.append("\\fB%s\\fR" % inline(match.group(2)))
        else:
            out.append(inline(match.group(3)))
        end = match.end()
    out.append(plain(text[end:]))
    return "".join(out)


def plain(text):
    # GitHub reads <word> outside code as HTML and shows nothing of it.
    if re.search(r"<[A-Za-z/]", text) or "`" in text or "*" in text:
        raise MarkdownError("markup the manual page cannot take: %r" % text)
    return escape(text)


def text_line(roff):
    """A line of running text: one starting with a dot would be a request."""
    return "\\&" + roff if roff.startswith((".", "'")) else roff


def cells(line):
    if not (line.startswith("|") and line.rstrip().endswith("|")):
        raise MarkdownError("a table row must start and end with |: %r" % line)
    parts = re.split(r"(?<!\\)\|", line.strip()[1:-1])
    return [part.strip().replace("\\|", "|") for part in parts]


def message_texts(cell):
    """The texts of a row's first cell: code spans separated by <br>."""
    texts = []
    for part in cell.split("<br>"):
        match = re.fullmatch(r"`([^`]+)`", part.strip())
        if not match:
            raise MarkdownError("a message must be one code span: %r" % part)
        texts.append(match.group(1))
    return texts


def table(lines):
    """The table of messages: a .SS for each row of one bold cell, a .TP
    entry for each message, tagged with each of its texts."""
    header = cells(lines[0])
    if len(header) != 3 or not re.fullmatch(r"\|(\s*-+\s*\|){3}", lines[1].strip()):
        raise MarkdownError("the table must have three columns: %r" % lines[0])
    out = []
    for line in lines[2:]:
        row = cells(line)
        if len(row) != 3:
            raise MarkdownError("a row of three cells expected: %r" % line)
        group = re.fullmatch(r"\*\*(.+)\*\*", row[0])
        if group and not row[1] and not row[2]:
            out += [".SS " + inline(group.group(1))]
            continue
        texts = message_texts(row[0])
        out += [".TP", code(texts[0])]
        for other in texts[1:]:
            out += [".TQ", code(other)]
        out += [text_line(inline(row[1])), ".IP",
                text_line("\\fI%s:\\fR %s" % (escape(header[2]), inline(row[2])))]
    return out


def code_block(lines, indent):
    body = []
    for line in lines:
        if line.strip() and not line.startswith(" " * indent):
            raise MarkdownError("code indented less than %d: %r" % (indent, line))
        body.append(text_line(escape(line[indent:])))
    while body and not body[-1]:
        body.pop()
    return [".RS 4", ".EX"] + body + [".EE", ".RE"]


def blocks(lines):
    """Splits lines into blocks separated by blank lines; a table is one block."""
    block = []
    for line in lines:
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def convert(markdown):
    """The roff of docs/messages.md from its table on."""
    lines = markdown.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("|")), None)
    if start is None:
        raise MarkdownError("no table of messages")
    out, in_item = [], False
    for block in blocks(lines[start:]):
        first = block[0]
        if first.startswith("|"):
            out += table(block)
            in_item = False
        elif first.startswith("## "):
            if len(block) != 1:
                raise MarkdownError("a heading stands alone: %r" % first)
            out += [".SS " + inline(first[3:].strip())]
            in_item = False
        elif first.startswith("#"):
            raise MarkdownError("only ## headings: %r" % first)
        elif first.startswith("    ") and not in_item:
            out += [".PP"] + code_block(block, 4)
        elif first.startswith("      ") and in_item:
            out += ['.IP "" 2'] + code_block(block, 6)
        elif first.startswith("  ") and in_item:
            # A further paragraph of the item, then perhaps the next items.
            more = block[:next((i for i, line in enumerate(block) if line.startswith("- ")),
                               len(block))]
            out += ['.IP "" 2', text_line(inline(" ".join(line.strip() for line in more)))]
            out += list_items(block[len(more):])
        elif first.startswith("- "):
            out += list_items(block)
            in_item = True
        elif first.startswith(" "):
            raise MarkdownError("indented text outside a list: %r" % first)
        else:
            out += [".PP", text_line(inline(" ".join(line.strip() for line in block)))]
            in_item = False
    return out


def list_items(block):
    """A block of "- " items, each with its continuation lines."""
    items = []
    for line in block:
        if line.startswith("- "):
            items.append([line[2:].strip()])
        elif line.startswith("  ") and items:
            items[-1].append(line.strip())
        else:
            raise MarkdownError("a list line must start with '- ' or two spaces: %r" % line)
    out = []
    for item in items:
        out += [".IP \\(bu 2", text_line(inline(" ".join(item)))]
    return out


def packages(release_dir, version):
    """Each package of the release: where it comes from and where it goes."""
    with open(os.path.join(release_dir, "contract.json"), encoding="utf-8") as f:
        contract = json.load(f)
    if contract.get("version") != version:
        raise MarkdownError("%s/contract.json is for version %r, release.cmake for %r"
                            % (release_dir, contract.get("version"), version))
    out = []
    for row in contract["packages"]:
        kind = row["kind"]
        if kind not in KIND_HOSTS:
            raise MarkdownError("no package kind %r" % kind)
        cached = "~/.cache/Torvanel/KALVO/installer-%s/%s.%s" % (version, row["sha256"], kind)
        out += [".TP", code(kind),
                "For %s: %s, %d bytes." % (escape(KIND_HOSTS[kind]), code(row["filename"]),
                                           int(row["bytes"])),
                ".br", "SHA\\-256: " + code(row["sha256"]),
                ".br", "URL: " + code(row["url"]),
                ".br", "In the cache: " + code(cached)]
    return out


def main(template_path, messages_path, release_dir, version, output):
    with open(template_path, encoding="utf-8") as f:
        template = f.read()
    with open(messages_path, encoding="utf-8") as f:
        messages = f.read().replace("<version>", version)
    page = template
    for name, lines in (("@MESSAGES@", convert(messages)),
                        ("@PACKAGES@", packages(release_dir, version))):
        if page.count(name + "\n") != 1:
            raise MarkdownError("%s must stand once on a line of its own in %s"
                                % (name, template_path))
        page = page.replace(name + "\n", "\n".join(lines) + "\n")
    page = page.replace("@VERSION@", escape(version))
    left = re.findall(r"@[A-Z_]+@", page)
    if left:
        raise MarkdownError("unknown placeholders in %s: %s" % (template_path, ", ".join(left)))
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(temporary, output)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit("usage: manual_page.py TEMPLATE MESSAGES RELEASE_DIR VERSION OUTPUT")
    try:
        main(*sys.argv[1:])
    except (MarkdownError, OSError, ValueError, KeyError) as error:
        sys.exit("manual_page.py: %s" % error)
