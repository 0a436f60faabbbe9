#pragma once
// The credentials of an answer read off a screen: the rows a terminal or a
// client cut a line into, behind whatever margins the client draws, with
// the screen's top cutting the answer's opening. Asks the table of
// credentials.hpp; pure; linear in the rows' size.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace corvane {

// The rows of an answer read off a screen `columns` wide (rows without their
// line feeds, in order, each with the blanks written at its end) that must
// go: one flag per row.
//
// A margin belongs to the screen and is taken off before the rows are read.
// It is found by where it stands, whatever draws it: at the left, blanks, an
// optional row number, then marks that are no letter, digit or blank, each
// with a blank after it ("│ ", "▌ ", "> > ", a code viewer's "  12 │ " on a
// line's first row and "     │ " on the rows that go on); at the right the
// same mirrored (" │", " ▐"). Its marks stand at the same columns on a
// neighbouring row, or one row stands between two marks of one character.
//
// A row whose text fills the room inside its margins (the screen's width
// without any) goes on in the next row, unless that row opens a new
// numbered line or stands inside another margin at the right: the terminal
// cut it there, or the client broke it at the width and indented the rest.
// Whatever opens the next row at the left is the screen's (the same margin,
// none, or a mark a client draws on the rows it wraps: "↪ ", "┆ " where
// first rows have "│ "), and so is a mark closing a row that goes on in its
// last column (a backslash, "↩"; other ASCII signs are the text's). A row
// one column short with a blank in its last column fills it too (its break
// fell on that blank).
// Credentials are sought in each line joined from its rows, read once with
// those marks and the blanks opening its rows taken away and once as
// shown; a blank at a break ends a word there, and only then does the next
// row open one. A row opening with "sk-" and a slug of words ("v2", "Q3",
// "ext4", "2025", "160x80" among them) is the rest of a path cut before the
// "sk-" of "desk-" or "task-", no key; a random body is one. Every row
// holding a part of a credential, or a password's name or value, goes;
// a line naming one (the Answer words) loses the rows of the name and of
// its value (the next word, or the word after a colon a few words on, never
// past a row of the same frame or table that opens with a name of its own,
// "Content-Type:"); its other rows stay.
//
// Fail closed at a row's end, on the rows as shown, whatever the readings
// joined: when a credential, its known opening (a key's prefix, a webhook's
// address cut in its host name or path) or a name and its value runs to
// the end of its row's room (or within two columns of it), the next row
// (past whatever opens it: blanks, a number, marks) is read as its rest and
// goes too unless its first word is an ordinary word (a name waiting for
// its value takes that word whatever it is), and so on while such a row is
// one word to its end.
//
// A row that ends short of the room its client's rows show (the widest row
// laid out with the same room) was cut at no word: its words and the next
// row's are read apart. When the next row's first word would have fit after
// it (and it ends with no name waiting for its value: "Authorization:"), or a
// border closes it and the next row stands inside none, it ends its line: no
// reading below joins the next row to it, and no rest is read past it. A
// secret closed on its row (a quote or a bracket after it or ending
// it, or a blank and more text after it) has no rest on the next row; a
// frame's row that its text fills goes on in the next whatever word opens
// it. The value after "Bearer" is the one word after it.
//
// Fail closed at every other break, from the words on both sides, whatever the
// rows' lengths (a client may break its lines a few columns short) and
// whatever opens or closes them: the upper row's last word and the lower
// row's first, past what may open it ("+++ ", "-> ", "  13 │ ↪ ",
// "[  13] "), read as one.
// When they hold a credential or its opening that neither holds whole ("s"
// then "k-proj-..."), both rows go; when the upper row ends in a credential
// or its opening, the lower row's first word is its rest unless it reads as
// an ordinary word (letters in one case or capitalised, a number, a word of
// a sentence: "Merci", "ATTENTION", "aujourd'hui."), and both go, and so on
// while that rest runs to its row's end. The same holds of every reading
// that finds a secret over more than a word: the rows read as one line,
// their words at each break joined, and apart where the break fell on a
// blank, a name's sign closing a row or opening one past its marks kept
// ("mot de passe :" | value, "mot de passe" | "+++  : value",
// "pass" | "word=...", "-----BEGIN PRI" | "VATE KEY-----"). A name, its
// value or a key block found so that no row holds it whole takes every row
// it stands in; one that a row holds to its end goes on only into a rest.
// A key block whose closing line the rows cut where no layout joins them
// ends where the rows read as one close it.
//
// The first row may be the tail of a line cut at the screen's top: when its
// opening word is the tail of a credential (an address of the table from
// inside its host name or path, a webhook's "B..." part and secret, 12
// credential characters or more that read as random, as an id's capitals
// and digits, or a long hexadecimal key; a token's parts read past their
// dots and each alone), past whatever opens the row ("+++ ", "-> "), the
// rows of that word go. With 0 columns no rows are joined: each row is a
// line.
std::vector<bool> control_credential_rows(std::span<const std::string_view> rows, std::size_t columns);

// The same reading, for a reader that gives the rows back as lines: with
// each row the part of it that holds the agent's text (a view of the row:
// inside its margins, past the wrap mark and the blanks opening a row that
// goes on a line, before a wrap mark closing one; a line's first row whose
// margin its next row does not repeat, such as a diff's sign, from its
// start), and the kept rows to give back on their line's previous row.
// Every later reader of the answer reads each line alone, so a kept line
// one of whose rows, alone, would be taken for a credential or for its name
// (the middle row of an address that the cut opened with "sk-") is given
// back whole: its rows' texts, one after the other. So is a row opening
// with "sk-" and a slug right after a row ending inside a word, though no
// layout joined them: the rest of that word.
struct CredentialScreenRows {
  std::vector<bool> dropped;
  std::vector<bool> glued;
  std::vector<std::string_view> text;
};
CredentialScreenRows control_credential_screen_rows(std::span<const std::string_view> rows, std::size_t columns);

}  // namespace corvane
