"""The command line as documented: each command's help, the manual page,
docs/command.md and the README name the same options, the command takes every
one of them, and a wrong option is named as it was given."""
import os
import re
import unittest

from clitest import TempDirTest, run

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
COMMANDS = ("create", "list", "verify", "extract", "compare")
OPTION = r"(?<![\w-])(--?[A-Za-z][A-Za-z-]*)"

# A value each option that takes one accepts.
VALUES = {"--digest": "md5", "-j": "2", "--jobs": "2", "-C": "/", "--exclude": "x",
          "--exclude-from": "/dev/null", "-T": "/dev/null", "--files-from": "/dev/null",
          "--owner": "0", "--group": "0", "--mtime": "0", "--newer-mtime": "@0",
          "--strip-components": "1", "--ignore": "owner", "--sign": "k.pem", "--key": "k.pub",
          "-f": "a.skv", "--file": "a.skv",
          "--xattrs-include": "user.*", "--xattrs-exclude": "trusted.*"}


def read(*parts):
    with open(os.path.join(SOURCE, *parts), encoding="utf-8") as f:
        return f.read()


def section(text, heading):
    """The lines under `heading` up to the next heading of its level or above."""
    level = heading.split(" ")[0]
    lines = text.split("\n")
    start = lines.index(heading) + 1
    end = next((i for i in range(start, len(lines))
                if re.match(r"#{1,%d} " % len(level), lines[i])), len(lines))
    return "\n".join(lines[start:end])


def help_options(command):
    """The options the help of `command` lists: the first column of its
    lines that start with an option."""
    shown = run(command, "--help").stdout.decode()
    options = set()
    for line in shown.split("\n"):
        if line.startswith("  -"):
            options.update(re.findall(OPTION, re.split(r"\s{2,}", line.strip())[0]))
    return options


def man_options(command):
    """The options the manual page lists for `command`: its entries start
    with the option names in bold."""
    entries = [line for line in section(read("docs", "skorva.1.scd"), f"## {command}").split("\n")
               if line.startswith("*-")]
    return {o for line in entries for o in re.findall(r"\*(--?[A-Za-z][A-Za-z-]*)\*", line)}


def readme_synopsis(command):
    """The lines of the README's usage block that belong to `command`."""
    block = section(read("README.md"), "## The command").split("```")[1]
    lines, mine = [], False
    for line in block.split("\n"):
        if line.startswith("skorva "):
            mine = line.split()[1] == command
        if mine:
            lines.append(line)
    return "\n".join(lines)


def synopses(text, prefix="skorva "):
    """Each command's synopsis line in `text`, markup and runs of blanks
    folded, by command."""
    found = {}
    for line in text.split("\n"):
        line = " ".join(re.sub(r"[*_]", "", line).split())
        if line.startswith(prefix):
            words = line[len(prefix):].split(" ", 1)
            if words[0] in COMMANDS:
                found[words[0]] = words[1]
    return found


class Usage(TempDirTest):
    def test_every_option_documented_everywhere(self):
        command_md = read("docs", "command.md")
        for command in COMMANDS:
            with self.subTest(command=command):
                options = help_options(command)
                self.assertIn("--help", options)
                self.assertEqual(man_options(command), options)
                documented = {
                    "docs/command.md": section(command_md, f"## {command}"),
                    "README.md": readme_synopsis(command),
                }
                for where, text in documented.items():
                    found = set(re.findall(OPTION, text))
                    self.assertEqual(options - {"--help"} - found, set(), where)

    def test_synopses_agree(self):
        """The usage lines the command prints, the manual page's synopsis and
        the one heading docs/command.md are the same lines."""
        shown = synopses(run("--help").stdout.decode().replace("usage:", "", 1))
        self.assertEqual(set(shown), set(COMMANDS))
        man = synopses(section(read("docs", "skorva.1.scd"), "# SYNOPSIS"))
        command_md = synopses(read("docs", "command.md").split("```")[1])
        self.assertEqual(man, shown)
        self.assertEqual(command_md, shown)

    def test_every_documented_option_is_taken(self):
        """Each option, with a value where it needs one, then --help: the
        help shows, so the option was parsed and not refused."""
        for command in COMMANDS:
            for option in sorted(help_options(command)):
                args = [option, VALUES[option]] if option in VALUES else [option]
                with self.subTest(command=command, args=args):
                    result = run(command, *args, "--help", cwd=self.tmp)
                    self.assertStatus(result, 0)
                    self.assertTrue(result.stdout.startswith(f"usage: skorva {command}".encode()))
        self.assertStatus(run("create", "--zstd=19", "--help"), 0)

    def test_wrong_options_named_as_given(self):
        a = self.path("a.skv")
        cases = [
            (["extract", "--to-stdout=1", a], "--to-stdout: takes no argument"),
            (["extract", "--keep-o=1", a], "--keep-o: takes no argument"),
            (["extract", "--keep", a],
             "--keep: ambiguous option (--keep-old-files, --keep-directory-symlink)"),
            (["list", "--help=x"], "--help: takes no argument"),
            (["create", "--one-file-system=1", a, "d"], "--one-file-system: takes no argument"),
            (["create", "--ex", "x", a, "d"],
             "--ex: ambiguous option (--exclude, --exclude-from, --exclude-vcs)"),
            (["extract", "--no-s", a], "--no-s: ambiguous option (--no-same-owner, --no-special)"),
            (["create", a, "d", "--files-from"], "--files-from: needs an argument"),
            (["create", a, "d", "-vT"], "-T: needs an argument"),
            (["extract", "--to-stdout", "-Qx", a], "-Q: unknown option"),
            (["extract", "-O=1", a], "-=: unknown option"),
            (["verify", "--jobs=2", "--bogus", a], "--bogus: unknown option"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args, cwd=self.tmp)
                self.assertStatus(result, 2)
                self.assertEqual(result.stderr.split(b"\n")[0], f"skorva: {message}".encode())
        self.assertFalse(os.path.exists(a))
        # An abbreviation that names one option alone is that option.
        os.mkdir(self.path("d"))
        self.assertStatus(run("create", "--dig=md5", "--one", a, "d", cwd=self.tmp), 0)
        self.assertStatus(run("verify", "--j=1", a), 0)


if __name__ == "__main__":
    unittest.main()
