#pragma once
// The one table of credential shapes of the program: vendor API keys and
// tokens (cloud AI vendors, GitHub, GitLab, Slack, Google, Hugging Face,
// Stripe, npm, SendGrid), Slack webhook addresses, cloud access key ids,
// signed web tokens and private key blocks (whole, cut at their end, or cut
// at their top as a screen that scrolled loses their opening line), in the
// forms of the public secret-scanning lists; a password's value after its
// name; a secret's value after a name holding one of the secret words, and a
// web address's password; and the words each screen takes for the name of a
// credential. The redaction of stored texts, the firewall, the project
// profile check, the official clients' answer filter and the reading of a
// pane's screen all ask it (the screen's rows are read in
// screen_credentials.hpp). Pure; linear in the text's length.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Where one credential lies in a text, in bytes: [begin, end).
struct CredentialSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first credential that starts at or after `from`. A prefix counts at the
// start of the text or after a character that is no ASCII letter or digit,
// and only with a tail of the vendor's characters and length, so words that
// merely begin like one ("risk-based", "sk-learn", "npm_install",
// "SG.Paris", "eyJ" alone) are none. Prefixes keep their letter case, but
// a webhook address's is read in any case, as its host name ignores case
// ("HOOKS.SLACK.COM/services/..." posts too). A private key block runs from its
// "-----BEGIN ... PRIVATE KEY-----" line to the end of its "-----END ...-----"
// line; either line may be wrapped. Without that closing line after its key
// text, it ends with its key text (its lines of base64 only, or base64 words
// of 16 characters or more where a reader joined them with blanks): what
// follows is no longer the key; an opening line that no key text follows
// runs to the end of the text, the rest of a cut key. A
// "-----END ... PRIVATE KEY-----" line (read as the opening one) that closes
// no block opened before it closes one whose top was cut away: the block runs
// back over the lines of key text just above it (base64 characters only,
// blanks around them aside), to the start of the text if need be, and the
// first other line above stops it.
// Shapes are read through the escapes that JSON and addresses put on them
// ("\/", "\uXXXX", JSON's one-letter escapes and "%XX"), as many layers deep
// as the text carries them and in any order: JSON inside JSON ("\\\/"), a
// JSON payload percent-encoded in a form ("%5C%2F", "%5Cu002f"),
// percent-encoding twice over ("%255C%252F"), a JSON-escaped percent sign
// ("\u00252F"). The span then covers the escaped bytes, from the prefix's
// first one to the tail's last one, and the boundary and letter case rules
// apply to the decoded characters.
std::optional<CredentialSpan> control_find_credential(std::string_view text, std::size_t from = 0);

// Every credential of the text, in order, none overlapping. One pass.
std::vector<CredentialSpan> control_find_credentials(std::string_view text);

// The first private key block starting at or after `from`, alone (one cut
// at its top included, not running back before `from`): for a reader that
// cuts the text into words and hides the other shapes word by word, as a
// block spans many words.
std::optional<CredentialSpan> control_find_private_key_block(std::string_view text, std::size_t from = 0);

// Every private key block of the text, in order. One pass.
std::vector<CredentialSpan> control_find_private_key_blocks(std::string_view text);

// Spans found by several readers, in order, those that overlap made one.
std::vector<CredentialSpan> control_merged_spans(std::vector<CredentialSpan> spans);

// The text holds at least one credential.
bool control_holds_credential(std::string_view text);

// A password given in a text: its name ("password", "passwd", "pwd=", the
// French "mot de passe"; "DB_PASSWORD" holds one), up to four words after
// it ("Le mot de passe administrateur est : ..."), its sign ("=", or ":"
// but for "pwd"), then its value, one word (inside its quotes when quoted).
// The value is one only when it reads neither as a word of a sentence nor
// as code fetching the password: six characters or more mixing letters
// with digits, or with signs other than those of words and code references
// (- ' . _ ( ) [ ] { } " $ /); eight letters or more changing case inside;
// twenty credential characters or more; or longer than any word (64). A
// web address is where to change it, not the value. A verb may stand as
// the sign ("est", "reste", "sera", "était", "is", "was", "remains": "Le mot
// de passe de la base reste ... jusqu'à lundi."), its value then no word of
// plain language nor a number either. So "Changez le mot de passe : il
// expire", "Le mot de passe est trop court.", "password=password" and
// "password = os.environ[...]" give none. Blanks (no-break ones too) may
// stand around the name's words and the sign, with one line feed among them
// in all.
// Every one, in order, none overlapping. One pass.
struct PasswordValue {
  std::size_t name = 0;  // where the name starts
  CredentialSpan value;
};
std::vector<PasswordValue> control_find_password_values(std::string_view text);

// The words that name a secret, lower-case ASCII: a name holding one, in
// any case, tells the value after it ("GITHUB_TOKEN=", "client_secret:",
// "x-api-key:", "apiKey ="); "-" in a name reads as "_", so "api-key" is
// "api_key". The journal's redaction and the reading of named secrets below
// share them.
inline constexpr std::array<std::string_view, 8> kSecretWords = {
    "authorization", "bearer", "token", "secret", "password", "cookie", "api_key", "apikey",
};

// A secret told by its name, in a setting, a header or a web address.
// - A name: a run of ASCII letters, digits, "_", "-" and "." opening with a
//   letter, a digit or "_" and holding one of kSecretWords
//   ("AWS_SECRET_ACCESS_KEY", "refreshToken", "SESSION_COOKIE"), not after
//   "$" (a reference), maybe quoted or in a subscript ('"token":',
//   'env["TOKEN"] ='); then blanks, its sign (":" or "=", also ":=" and
//   "=>"; not "::" nor "=="), blanks, and its value. Blanks around the sign
//   may hold one line feed in all: a line broken after "NAME=" (unless the
//   next line opens with a setting of its own).
// - The value: inside its quotes when quoted (", ' or `, on its line),
//   else up to a blank, a quote or one of , ; ) ] } (or "&" before an
//   address's next parameter), a sentence's closing mark left out; its
//   first 64 bytes are judged. An authorisation scheme ("Bearer", "Basic",
//   "Token") passes on to the word after it. A cookie's pairs ("Cookie:
//   id=...; theme=dark") are each a value, named by the header first, then
//   by their own names.
// - It reads as a secret unless it is a word of plain language or a number
//   (ordinary_word: "true", "null", "Alice", "4096"), a reference or a
//   placeholder ("$X", "${X}", "${{ secrets.X }}", "%X%", "{X}", "<ta-clé>",
//   "xxx", "***", a dotted or subscripted name "config.apiKey",
//   "os.environ[...]"), a call ("get_token(user)", 'env("X")') or a web
//   address (its password is read apart); and then only when its shape is
//   random. Words of code are lower-case or capitalised words of two
//   letters or more holding a vowel, runs of digits and one run of capitals
//   at most ("getUserById2", "GPT2Tokenizer"); random characters leave a
//   lone letter, a run without vowels or more runs of capitals among them.
//   Random is: 8 characters or more of two kinds (lower case, capitals,
//   digits) changing kind at least every third character, in no words of code (6 when letters, digits and
//   signs are all mixed in: "Tq7!mZ2#"); or 16 characters or more made of
//   hexadecimal digits, 16 of them, letters and digits both (a digest, a
//   UUID), or whose letters and digits cross four times or more (a key in
//   base32), or holding a run of 8 letters and digits of two kinds while
//   the value is in no words of code, or a run of 24 such whatever its
//   letters. So "cl100k_base", "gpt-4o-mini", "my-app-secret-v2",
//   "ApiKeyService" and "2024-01-15T10:30:00Z" are none.
// - A web address's password, "scheme://user:password@host" (the user may
//   be empty: "redis://:pw@cache"), unless it is a reference, a placeholder
//   or a word ("password", "secret"): its name is where the scheme starts.
// Every one, in order, none overlapping. One pass.
struct NamedSecret {
  std::size_t name = 0;  // where the name starts
  CredentialSpan value;
};
std::vector<NamedSecret> control_find_named_secrets(std::string_view text);

// An agent's answer as the program takes it in, whatever brought it: every
// line naming a credential (the Answer words), holding any part of one
// (every line of a private key block included), or holding a password's
// name or its value, or a named secret's name or its value, dropped; the
// other lines kept as written, blank ones and indentation included, joined
// as they were. The reading of a screen's rows with no width
// (screen_credentials.hpp), the text's lines as rows.
std::string control_answer_without_credentials(std::string_view text);

// The words that name a credential, one list per screen, each a lower-case
// ASCII text whose blanks count:
// - Firewall: "-----begin", "api_key", "apikey", "secret_key", "private key", "bearer ";
// - Answer (the official clients' answer lines): "api key", "authorization:", "bearer ";
// - Profile (project profile fields): "api_key", "apikey", "bearer ", "private key", "password=".
// The key prefixes these screens once held as words ("sk-", "ghp_", "akia")
// are shapes of the table.
enum class CredentialWords : std::uint8_t { Firewall, Answer, Profile };

// A word of the list stands in the text where a word starts: at the start of
// the text or after a character that is no ASCII letter or digit
// ("OPENAI_APIKEY" holds "apikey", "risk-based" holds no key). ASCII letters
// compare without case.
bool control_names_credential(std::string_view text, CredentialWords words);

}  // namespace corvane
