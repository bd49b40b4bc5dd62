#!/usr/bin/env python3
"""Rewrites success checks in the tests into the result-aware forms.

    scripts/convert-ok-checks.py [--build build/default] [--dry-run] [FILE...]

A success check written as ASSERT_FALSE(err) prints nothing useful when it
fails; ASSERT_OK(err) prints the error's text. Which checks are success
checks depends on types (ASSERT_FALSE of a bool stays, of an Err becomes
ASSERT_OK; ASSERT_TRUE of a Result becomes ASSERT_OK, of an Err stays), so
the compiler decides: every test source in the build's compile_commands.json
is compiled once (syntax only) with the assertion macros redefined to probes
whose overloads for Err and Result are marked deprecated; each deprecation
warning names a line and column to rewrite. The rewrite is line-local and
touches only the macro call itself:

    ASSERT_FALSE(e)                      -> ASSERT_OK(e)          (e an Err)
    EXPECT_TRUE(r)                       -> EXPECT_OK(r)          (r a Result)
    ASSERT_TRUE(r.has_value())           -> ASSERT_OK(r)          (r a Result)
    EXPECT_TRUE(e.ok())                  -> EXPECT_OK(e)          (e an Err)
    EXPECT_EQ(r, v)                      -> EXPECT_THAT(r, zelvo::testing::IsOkAndHolds(v))
                                            (r a Result, v a plain value)

A streamed `<< e.Text()` (or `<< r.error().Text()`) at the end of the
message goes, since the new check prints the error itself, together with a
separator literal such as ": " just before it. A file that gains ASSERT_OK
or EXPECT_OK without including support/matchers.h gets the include.

Success checks whose macro call spans lines are rewritten only in their
first line (the macro name), which is all they need. Dropped results
(a call statement whose Err or Result is unused) are listed, not rewritten:
whether the drop expects success is for a person to decide.

Run it on a configured build (compile_commands.json); it is idempotent.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The probes. Each assertion macro becomes a call whose overload for an Err
# or a Result is deprecated with a marker naming the rewrite. The streaming
# `<<` after a check still parses because the probe result goes into a sink.
ORACLE = r'''
#include <expected>
#include <type_traits>
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include "base/errors.h"

namespace zelvo_conv {
struct Sink {
  template <class T> Sink& operator<<(const T&) { return *this; }
};
template <class U> std::true_type resultTest(const std::expected<U, ::zelvo::Err>*);
std::false_type resultTest(...);
template <class T> constexpr bool kResult =
    decltype(resultTest(static_cast<std::remove_cvref_t<T>*>(nullptr)))::value;
template <class T> constexpr bool kErr = std::is_same_v<std::remove_cvref_t<T>, ::zelvo::Err>;
template <class T> constexpr bool kUnexpected = false;
template <class E> constexpr bool kUnexpected<std::unexpected<E>> = true;

template <class T> bool False(const T&) requires(!kErr<T>);
template <class T> [[deprecated("zelvo-conv:false-err")]] bool False(const T&) requires kErr<T>;
template <class T> bool True(const T&) requires(!kResult<T>);
template <class T> [[deprecated("zelvo-conv:true-result")]] bool True(const T&) requires kResult<T>;
// X.has_value() and X.ok() inside a check are handed over as the object.
template <class T> bool HasValue(const T&) requires(!kResult<T>);
template <class T> [[deprecated("zelvo-conv:hasvalue-result")]] bool HasValue(const T&) requires kResult<T>;
template <class T> bool Ok(const T&) requires(!kErr<T>);
template <class T> [[deprecated("zelvo-conv:ok-err")]] bool Ok(const T&) requires kErr<T>;
template <class A, class B> bool Eq(const A&, const B&) requires(!kResult<A> || kResult<B> || kUnexpected<B>);
template <class A, class B> [[deprecated("zelvo-conv:eq-result")]] bool Eq(const A&, const B&)
  requires(kResult<A> && !kResult<B> && !kUnexpected<B>);
}  // namespace zelvo_conv

#undef ASSERT_FALSE
#undef EXPECT_FALSE
#undef ASSERT_TRUE
#undef EXPECT_TRUE
#undef ASSERT_EQ
#undef EXPECT_EQ
#define ASSERT_FALSE(c) ::zelvo_conv::Sink() << ::zelvo_conv::False(c)
#define EXPECT_FALSE(c) ::zelvo_conv::Sink() << ::zelvo_conv::False(c)
#define ASSERT_TRUE(c) ::zelvo_conv::Sink() << ::zelvo_conv::True(c)
#define EXPECT_TRUE(c) ::zelvo_conv::Sink() << ::zelvo_conv::True(c)
#define ASSERT_EQ(a, b) ::zelvo_conv::Sink() << ::zelvo_conv::Eq(a, b)
#define EXPECT_EQ(a, b) ::zelvo_conv::Sink() << ::zelvo_conv::Eq(a, b)
'''

CHECK = re.compile(r'\b(ASSERT|EXPECT)_(TRUE|FALSE|EQ)\(')
MARK = re.compile(r'^(.*?):(\d+):(\d+): warning: .*zelvo-conv:([a-z-]+)')
DROP = re.compile(r"^(.*?):(\d+):(\d+): warning: ignoring returned value of type .(zelvo::(?:Err|Result<.*>)).")


def unquoted(s, i=0):
    """Yields (j, depth) for each character s[j] from s[i] on that stands
    outside quotes, with the depth of ( [ { opened since s[i], counted
    after s[j]."""
    depth, quote, j = 0, None, i
    while j < len(s):
        ch = s[j]
        if quote:
            if ch == '\\':
                j += 1
            elif ch == quote:
                quote = None
        elif ch in '"\'':
            quote = ch
        else:
            if ch in '([{':
                depth += 1
            elif ch in ')]}':
                depth -= 1
            yield j, depth
        j += 1


def close_paren(s, i):
    """Index of the parenthesis closing the one at s[i], on this line; -1 if none."""
    for j, depth in unquoted(s, i):
        if depth == 0 and s[j] in ')]}':
            return j
    return -1


def split_top(s, sep):
    """Splits s at `sep` outside quotes and brackets."""
    parts, start = [], 0
    for j, depth in unquoted(s):
        if j >= start and depth == 0 and s[j] not in '([{)]}' and s.startswith(sep, j):
            parts.append(s[start:j])
            start = j + len(sep)
    parts.append(s[start:])
    return parts


MEMBER = re.compile(r'^(.+)\.(has_value|ok)\(\)$', re.S)


def probe_text(line):
    """The line as the probe pass compiles it: X.has_value() and X.ok() as
    the whole argument of a check become calls taking X. Columns of the
    check macros stay where they were."""
    out, pos = [], 0
    for m in CHECK.finditer(line):
        if m.start() < pos or m.group(2) != 'TRUE':
            continue
        open_at = m.end() - 1
        close = close_paren(line, open_at)
        if close < 0:
            continue
        arg = line[open_at + 1:close].strip()
        mm = MEMBER.match(arg)
        if not mm or close_paren('(' + mm.group(1) + ')', 0) != len(mm.group(1)) + 1:
            continue
        fn = 'HasValue' if mm.group(2) == 'has_value' else 'Ok'
        out.append(line[pos:open_at + 1])
        out.append('::zelvo_conv::%s(%s)' % (fn, mm.group(1)))
        out.append(line[close:close + 1])
        pos = close + 1
    out.append(line[pos:])
    return ''.join(out)


def probe_command(entry, oracle):
    args = shlex.split(entry['command']) if 'command' in entry else list(entry['arguments'])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a in ('-c', '-MD', '-MMD', entry['file']) or a.startswith('-Werror'):
            continue
        out.append(a)
    src_dir = os.path.dirname(entry['file'])
    return out + ['-fsyntax-only', '-ftrack-macro-expansion=0', '-fmax-errors=20',
                  '-Wno-error', '-include', oracle, '-iquote', src_dir, '-x', 'c++', '-']


def probe(entry, oracle):
    with open(entry['file']) as f:
        text = f.read()
    probed = '\n'.join(probe_text(l) for l in text.split('\n'))
    p = subprocess.run(probe_command(entry, oracle), input=probed, capture_output=True, text=True,
                       cwd=entry['directory'])
    marks, drops, errors = set(), set(), []
    for line in p.stderr.splitlines():
        m = MARK.match(line)
        if m:
            path = entry['file'] if m.group(1) == '<stdin>' else os.path.realpath(
                os.path.join(entry['directory'], m.group(1)))
            marks.add((path, int(m.group(2)), int(m.group(3)), m.group(4)))
            continue
        d = DROP.match(line)
        if d:
            path = entry['file'] if d.group(1) == '<stdin>' else os.path.realpath(
                os.path.join(entry['directory'], d.group(1)))
            drops.add((path, int(d.group(2)), d.group(4)))
    if p.returncode != 0:
        errors = [l for l in p.stderr.splitlines() if ' error: ' in l][:5]
    return marks, drops, errors


def trim_message(suffix, objects):
    """Drops a trailing `<< X.Text()` of the checked object from a streamed
    message, and a bare separator literal left at its end."""
    body = suffix.rstrip()
    semi = body.endswith(';')
    if semi:
        body = body[:-1]
    parts = split_top(body, '<<')
    if len(parts) < 2 or parts[0].strip():
        return suffix
    items = [x.strip() for x in parts[1:]]
    texts = {o + '.Text()' for o in objects} | {o + '.error().Text()' for o in objects}
    if items[-1] not in texts:
        return suffix
    items.pop()
    if items and re.fullmatch(r'"[\s:,;.\-]*"', items[-1]):
        items.pop()
    rest = ''.join(' << ' + x for x in items)
    return rest + (';' if semi else '') + suffix[len(suffix.rstrip()):]


def rewrite_line(line, col, kind):
    """Rewrites the check whose macro name starts at 1-based `col`."""
    i = col - 1
    m = CHECK.match(line, i)
    if not m:
        return line, False
    which, cond = m.group(1), m.group(2)
    open_at = m.end() - 1
    close = close_paren(line, open_at)
    ok_name = which + '_OK('
    if close < 0:
        # A call spanning lines: only the name changes, which is enough.
        if (kind, cond) in (('false-err', 'FALSE'), ('true-result', 'TRUE')):
            return line[:i] + ok_name + line[open_at + 1:], True
        return line, False
    arg = line[open_at + 1:close].strip()
    rest = line[close + 1:]
    end = rest.find(';')
    suffix, after = (rest[:end + 1], rest[end + 1:]) if end >= 0 else (rest, '')
    if (kind, cond) in (('false-err', 'FALSE'), ('true-result', 'TRUE')):
        new = ok_name + arg + ')'
        objects = {arg}
    elif kind in ('hasvalue-result', 'ok-err') and cond == 'TRUE':
        obj = MEMBER.match(arg).group(1).strip()
        new = ok_name + obj + ')'
        objects = {obj}
    elif kind == 'eq-result' and cond == 'EQ':
        args = split_top(line[open_at + 1:close], ',')
        if len(args) != 2:
            return line, False
        a, b = args[0].strip(), args[1].strip()
        new = '%s_THAT(%s, zelvo::testing::IsOkAndHolds(%s))' % (which, a, b)
        objects = {a}
    else:
        return line, False
    return line[:i] + new + trim_message(suffix, objects) + after, True


def ensure_include(lines):
    text = ''.join(lines)
    if 'support/matchers.h' in text or 'support/core_matchers.h' in text:
        return lines
    last = None
    for n, l in enumerate(lines):
        if l.startswith('#include "'):
            last = n
    if last is None:
        return lines
    quoted = [n for n, l in enumerate(lines) if l.startswith('#include "')]
    # Keep the quoted block in order where it is sorted.
    for n in quoted:
        if lines[n] > '#include "support/matchers.h"\n' and n > quoted[0]:
            return lines[:n] + ['#include "support/matchers.h"\n'] + lines[n:]
    return lines[:last + 1] + ['#include "support/matchers.h"\n'] + lines[last + 1:]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(ROOT, 'build', 'default'))
    ap.add_argument('--dry-run', action='store_true', help='print the rewrites, change nothing')
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('files', nargs='*', help='limit the rewrite to these files')
    opt = ap.parse_args()

    with open(os.path.join(opt.build, 'compile_commands.json')) as f:
        entries = json.load(f)
    tests_dirs = (os.path.join(ROOT, 'tests') + os.sep, os.path.join(ROOT, 'devserver', 'tests') + os.sep)
    entries = [e for e in entries if os.path.realpath(e['file']).startswith(tests_dirs)]
    only = {os.path.realpath(p) for p in opt.files}

    with tempfile.NamedTemporaryFile('w', suffix='.h', delete=False) as f:
        f.write(ORACLE)
        oracle = f.name
    marks, drops, failed = set(), set(), []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=opt.jobs) as pool:
            for e, (m, d, errs) in zip(entries, pool.map(lambda e: probe(e, oracle), entries)):
                marks |= m
                drops |= d
                if errs:
                    failed.append((e['file'], errs))
    finally:
        os.unlink(oracle)
    if failed:
        for path, errs in failed:
            print('could not probe %s:\n  %s' % (os.path.relpath(path, ROOT), '\n  '.join(errs)), file=sys.stderr)
        return 1

    by_file = {}
    for path, line, col, kind in marks:
        if not path.startswith(tests_dirs) or (only and path not in only):
            continue
        by_file.setdefault(path, []).append((line, col, kind))
    changed = 0
    for path, sites in sorted(by_file.items()):
        with open(path) as f:
            lines = f.readlines()
        done = False
        # Right to left within a line, so earlier columns stay valid.
        for line, col, kind in sorted(sites, key=lambda s: (s[0], -s[1])):
            old = lines[line - 1]
            new, ok = rewrite_line(old, col, kind)
            rel = '%s:%d' % (os.path.relpath(path, ROOT), line)
            if not ok:
                print('left as it is (%s): %s: %s' % (kind, rel, old.strip()), file=sys.stderr)
                continue
            if new != old:
                lines[line - 1] = new
                done = True
                changed += 1
                if opt.dry_run:
                    print('%s\n  - %s\n  + %s' % (rel, old.strip(), new.strip()))
        if done:
            lines = ensure_include(lines)
            if not opt.dry_run:
                with open(path, 'w') as f:
                    f.writelines(lines)
    print('%d checks rewritten in %d files' % (changed, len(by_file)))
    for path, line, typ in sorted(drops):
        if path.startswith(tests_dirs):
            print('dropped %s (decide by hand): %s:%d' % (typ, os.path.relpath(path, ROOT), line))
    return 0


if __name__ == '__main__':
    sys.exit(main())
