#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the section 3 manual page of one public header of the SDK.

    header_man.py --version 1.2.0 --see-also zq_device,zq_scanner,... HEADER OUT

The page is made from the header alone: NAME from the first sentence of its opening
comment, SYNOPSIS from every declaration and macro (the include guard and the export
macros left out), DESCRIPTION from the opening comment and, per group of declarations,
the comment in front of it; a comment of the form "---- title ----" starts a subsection.
Declarations without a comment of their own are named in their subsection. The date is
taken from SOURCE_DATE_EPOCH when set (as a package build sets it), so the output depends
on the header and the arguments only.
"""

from __future__ import annotations

import argparse
import datetime
import os
import re
import sys
from pathlib import Path

# Which library provides the functions of each header.
LIBRARIES = {
    "zq_device": "libzq_device (-lzq_device; pkg-config zq_device; CMake zq::zq_device)",
    "zq_hidpos": "libzq_hidpos (-lzq_hidpos; pkg-config zq_hidpos; CMake zq::zq_hidpos)",
    "zq_uart": "libzq_uart (-lzq_uart; pkg-config zq_uart; CMake zq::zq_uart)",
    "zq_scanner": "libzq_hidpos or libzq_uart (see zq_hidpos(3) and zq_uart(3))",
    "zq_protocol": "libzq_hidpos or libzq_uart",
    "zq_base": "libzq_hidpos or libzq_uart",
    "zq_hal_hid": "libzq_hidpos (-lzq_hidpos)",
    "zq_hal_uart": "libzq_uart (-lzq_uart)",
}

# Lines of the header that are plumbing, not API.
SKIPPED = re.compile(r"^\s*(ZQ_EXTERN_C_BEGIN|ZQ_EXTERN_C_END|#\s*endif\b|#\s*include\b)")
HEADING = re.compile(r"^-{2,}\s*(.*?)\s*-{2,}\s*$")


def escape(text: str) -> str:
    """roff text: backslashes, minus signs, and a leading control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def comment_lines(comment: str) -> list[str]:
    """The text lines of a /* ... */ comment, its frame removed, dedented."""
    body = comment[2:-2]
    lines = []
    for i, line in enumerate(body.split("\n")):
        line = line.rstrip()
        if i > 0:
            line = re.sub(r"^\s*\*(?!/) ?", "", line, count=1)
        elif line.startswith(" "):
            line = line[1:]
        lines.append(line)
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    indents = [len(l) - len(l.lstrip()) for l in lines if l.strip()]
    cut = min(indents, default=0)
    return [l[cut:] for l in lines]


def render_text(lines: list[str], paragraph: str = ".PP") -> list[str]:
    """roff for comment text: paragraphs (each begun with `paragraph`: .PP, or .IP inside
    a tagged entry), "- " lists (nested by indentation), and lines indented deeper than the
    text around them (tables) kept as they are."""
    out: list[str] = []
    bullets: list[int] = []  # indentation of the "-" of each open list level
    column = 0  # where the running text starts
    fill = True
    for line in lines:
        if not line.strip():
            if not fill:
                out.append(".fi")
                fill = True
            while bullets:
                out.append(".RE")
                bullets.pop()
            column = 0
            out.append(paragraph)
            continue
        indent = len(line) - len(line.lstrip())
        text = line.strip()
        bullet = re.match(r"- (.*)", text)
        if bullet and (fill or indent <= column):
            if not fill:
                out.append(".fi")
                fill = True
            while bullets and indent < bullets[-1]:
                out.append(".RE")
                bullets.pop()
            if not bullets or indent > bullets[-1]:
                out.append(".RS 2" if bullets else ".RS 0")
                bullets.append(indent)
            out.append(".IP \\(bu 2")
            out.append(escape(bullet.group(1)))
            column = indent + 2
            continue
        if indent > column:
            if fill:
                out.append(".nf")
                fill = False
            out.append(escape(" " * (indent - column) + text))
            continue
        if not fill:
            out.append(".fi")
            fill = True
        while bullets and indent < bullets[-1] + 2:
            out.append(".RE")
            bullets.pop()
        if bullets:
            column = bullets[-1] + 2
            if out and out[-1] in (".fi", ".RE"):
                out.append(".IP")  # the list item goes on after a table or a nested list
        else:
            column = indent
            if out and out[-1] == ".RE":
                out.append(paragraph)
        out.append(escape(text))
    if not fill:
        out.append(".fi")
    while bullets:
        out.append(".RE")
        bullets.pop()
    return out


def split_elements(source: str):
    """The header as a list of ("comment", text) for comments that stand on their own
    lines and ("code", text) for everything else, in order."""
    elements = []
    code: list[str] = []
    i = 0
    depth = 0
    line_start = True
    while i < len(source):
        if source.startswith("/*", i) and line_start and depth == 0:
            end = source.find("*/", i + 2)
            end = len(source) if end < 0 else end + 2
            if code and "".join(code).strip():
                elements.append(("code", "".join(code)))
            code = []
            elements.append(("comment", source[i:end]))
            i = end
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = len(source) if end < 0 else end + 2
            code.append(source[i:end])
            i = end
            line_start = False
            continue
        c = source[i]
        if c == "{":
            depth += 1
        elif c == "}":
            depth = max(0, depth - 1)
        if c == "\n":
            line_start = True
            if code and code[-1].endswith("\n") and not "".join(code).strip("\n").endswith("\\"):
                # a blank line ends a group of declarations
                if "".join(code).strip():
                    elements.append(("code", "".join(code) + "\n"))
                code = []
                i += 1
                continue
        elif not c.isspace():
            line_start = False
        code.append(c)
        i += 1
    if code and "".join(code).strip():
        elements.append(("code", "".join(code)))
    return elements


def statements(code: str, guard: str | None) -> list[str]:
    """The declarations and macros of a piece of code, each as written (several lines for
    one that spans them), the plumbing left out."""
    result = []
    lines = code.split("\n")
    pending: list[str] = []
    depth = 0
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        if not pending and not line.strip():
            continue
        if not pending and line.lstrip().startswith("#"):
            directive = [line]
            while directive[-1].endswith("\\") and i < len(lines):
                directive.append(lines[i])
                i += 1
            text = "\n".join(directive)
            if SKIPPED.match(text):
                continue
            if guard and re.match(rf"^\s*#\s*(ifndef|define)\s+{guard}\s*$", text):
                continue
            result.append(text)
            continue
        if not pending and SKIPPED.match(line):
            continue
        pending.append(line)
        bare = re.sub(r"/\*.*?\*/", "", line)
        depth += bare.count("{") - bare.count("}")
        if depth <= 0 and bare.rstrip().endswith(";"):
            result.append(strip_api("\n".join(pending)))
            pending = []
            depth = 0
    if pending:
        result.append(strip_api("\n".join(pending)))
    return result


def strip_api(statement: str) -> str:
    """The declaration without the export macro, its continuation lines moved back by as
    much."""
    lines = statement.split("\n")
    if not lines[0].lstrip().startswith("ZQ_API "):
        return statement
    lines[0] = lines[0].replace("ZQ_API ", "", 1)
    cut = len("ZQ_API ")
    return "\n".join([lines[0]] + [l[cut:] if l[:cut].strip() == "" else l for l in lines[1:]])


def declared_name(statement: str) -> str:
    text = re.sub(r"/\*.*?\*/", "", statement, flags=re.S)
    if text.lstrip().startswith("#"):
        m = re.match(r"\s*#\s*define\s+(\w+)", text)
        return m.group(1) if m else text.strip()
    m = re.match(r"\s*enum\s*(\w*)\s*\{(.*)\}", text, re.S)
    if m:
        if m.group(1):
            return "enum " + m.group(1)
        names = re.findall(r"(\w+)\s*(?:=[^,}]*)?(?:,|$)", m.group(2).strip())
        prefix = os.path.commonprefix(names) if names else ""
        return prefix + "*" if prefix else "enum"
    m = re.search(r"\(\s*\*\s*(\w+)\s*\)\s*\(", text)
    if m and text.lstrip().startswith("typedef"):
        return m.group(1)
    m = re.search(r"\}\s*(\w+)\s*;", text)
    if m:
        return m.group(1)
    m = re.search(r"(\w+)\s*\(", text)
    if m:
        return m.group(1)
    m = re.search(r"(\w+)\s*(\[[^\]]*\])?\s*;\s*$", text.strip())
    return m.group(1) if m else text.strip()


def shape(statement: str) -> tuple:
    """What a comment's declarations have in common: a comment in front of several
    declarations speaks of the first and of those that follow it with the same shape (a
    function with the same parameter names, another macro, another typedef)."""
    text = re.sub(r"/\*.*?\*/", "", statement, flags=re.S).strip()
    if text.startswith("#"):
        return ("macro",)
    if text.startswith("typedef"):
        return ("typedef",)
    m = re.search(r"\w+\s*\((.*)\)\s*;\s*$", text, re.S)
    if m:
        params = [re.sub(r"\[[^\]]*\]", "", p).strip() for p in m.group(1).split(",")]
        return ("function",) + tuple(re.findall(r"(\w+|\.\.\.)\s*$", p)[-1] if p else "" for p in params)
    return ("other", text)


def first_sentence(lines: list[str]) -> str:
    paragraph = []
    for line in lines:
        if not line.strip():
            break
        paragraph.append(line.strip())
    text = " ".join(paragraph)
    m = re.match(r"(.+?)\.(\s|$)", text)
    return m.group(1) if m else text.rstrip(".")


def names_of(group: list[str]) -> list[str]:
    names: list[str] = []
    for statement in group:
        n = declared_name(statement)
        if n not in names:
            names.append(n)
    return names


def make_page(header: Path, version: str, see_also: list[str]) -> str:
    name = header.stem
    source = header.read_text(encoding="utf-8")
    guard_match = re.search(r"#\s*ifndef\s+(\w+_H)\b", source)
    guard = guard_match.group(1) if guard_match else None
    elements = split_elements(source)
    # The licence line is not the header's description.
    if elements and elements[0][0] == "comment" and "SPDX-License-Identifier" in elements[0][1]:
        elements.pop(0)

    overview: list[str] = []
    if elements and elements[0][0] == "comment":
        overview = comment_lines(elements.pop(0)[1])

    synopsis: list[list[str]] = []  # per group, the statements
    description: list[str] = []
    comment: list[str] | None = None
    for kind, text in elements + [("end", "")]:
        if kind == "comment":
            if comment is not None:  # a comment with no declaration behind it
                description += render_text(comment)
            lines = comment_lines(text)
            heading = HEADING.match(lines[0]) if lines else None
            if heading:
                description.append(".SS " + escape(heading.group(1)))
                if lines[1:]:
                    description += render_text(lines[1:])
                comment = None
            else:
                comment = lines
            continue
        if kind == "end":
            if comment is not None:
                description += render_text(comment)
            break
        group = statements(text, guard)
        if not group:
            continue
        synopsis.append(group)
        described = 0
        if comment is not None:
            described = 1
            while described < len(group) and shape(group[described]) == shape(group[0]):
                described += 1
            description.append(".TP")
            description.append(".B " + escape(", ".join(names_of(group[:described]))))
            description += render_text(comment, ".IP")
            comment = None
        rest = names_of(group[described:])
        if rest:
            description.append(".PP")
            for j, n in enumerate(rest):
                description.append(".B " + escape(n) + ("," if j + 1 < len(rest) else ""))

    date = ""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        stamp = datetime.datetime.fromtimestamp(int(os.environ["SOURCE_DATE_EPOCH"]), datetime.timezone.utc)
        date = stamp.strftime("%B %Y")

    out = [
        f'.\\" {name}({3}): made from {header.name} by header_man.py; edit the header instead.',
        f'.TH {name.upper()} 3 "{date}" "zq scanner SDK {version}" "Library Functions Manual"',
        ".nh",
        ".ad l",
        ".SH NAME",
        f"{escape(name)} \\- {escape(first_sentence(overview) or header.name)}",
        ".SH LIBRARY",
        escape(LIBRARIES.get(name, "the zq scanner libraries")),
        ".SH SYNOPSIS",
        ".nf",
        f".B #include <{header.name}>",
    ]
    for group in synopsis:
        out.append("")
        for statement in group:
            for line in statement.split("\n"):
                out.append(escape(line.rstrip()) if line.strip() else "")
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    out += render_text(overview)
    out += description
    others = [p for p in see_also if p and p != name]
    if others:
        out.append(".SH SEE ALSO")
        refs = [f".BR {p} (3)" for p in others] + [".BR zqscan (1)"]
        out += [r + ("," if k + 1 < len(refs) else "") for k, r in enumerate(refs)]
    text = "\n".join(out)
    return re.sub(r"\n(\.[PI]P)\n(\1\n)+", r"\n\1\n", text) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--version", required=True, help="the SDK release")
    parser.add_argument("--see-also", default="", help="comma-separated names of the other pages")
    parser.add_argument("header", type=Path)
    parser.add_argument("output", type=Path)
    args = parser.parse_args()
    page = make_page(args.header, args.version, args.see_also.split(","))
    args.output.parent.mkdir(parents=True, exist_ok=True)
    old = args.output.read_text(encoding="utf-8") if args.output.exists() else None
    if old != page:
        args.output.write_text(page, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
