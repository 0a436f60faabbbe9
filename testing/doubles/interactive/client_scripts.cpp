/*
 * Holds the screens and key rules of the interactive doubles as plain text and hands them out by
 * client name. One script carries the rules shared by the clients, from start to quit; the four
 * others each draw one client's screens and set its model and reply. The two sides meet in the
 * screen names: a rule such as the one from busy to interrupted works on screens drawn elsewhere,
 * so a renamed screen must change in the shared rules and in all four client scripts. Nothing is
 * interpreted here, and the returned views point at literals that last as long as the program.
 */
#include "client_scripts.hpp"

namespace interactive_double {
namespace {

// A test script adds to these or replaces them (same screen name, same key),
// or drops them all with "reset".

constexpr std::string_view kCommonScript = R"(# rules shared by every client
set busy_ms 1500
set boot_ms 0
set reply Done.
start boot
after boot {boot_ms} ready
on ready submit:/status status
on ready submit busy
on ready ctrl-d quit
on status escape ready
after busy {busy_ms} answer
say answer {reply}
after answer 0 ready
on busy escape interrupted
on busy ctrl-c interrupted
after interrupted 0 ready
on trust enter ready
on trust 1 ready
on trust down trust_no
on trust 2 quit
on trust escape quit
on trust_no up trust
on trust_no enter quit
on trust_no escape quit
on limit escape ready
on limit enter ready
on approval escape ready
on approval enter ready
exit quit 0
)";

// The text starts right after the opening parenthesis, so the script has no blank first line. The
// trust and trust_no screens differ only in which choice carries the marker: the shared rules
// switch between them on the down and up keys, so their wording must stay equal for the marker
// alone to seem to move. The shared rules have no entry for the login screen, and none that leads
// from ready to trust, limit or approval; a test script has to bring those up.
constexpr std::string_view kClaudeScript = R"(set model sonnet
set reply ● Done.
screen boot
✻ Claude Code
  Model: loading…
end
screen ready
╭───────────────────────────────────────────────╮
│ ✻ Welcome to Claude Code!                     │
╰───────────────────────────────────────────────╯
  cwd: {cwd}
{transcript}
────────────────────────────────────────────────
❯ {input}
────────────────────────────────────────────────
  ? for shortcuts{?auto:   ⏵⏵ auto mode on (shift+tab to cycle)}
end
screen busy
{transcript}
{spinner} Thinking… ({elapsed}s · esc to interrupt)
────────────────────────────────────────────────
❯ {input}
────────────────────────────────────────────────
end
say interrupted   ⎿  Interrupted · What should Claude do instead?
screen status
  Settings:  Status   Config   Usage   (tab to cycle)

  Version: 2.0.0 (double)
  Session ID: 00000000-double
  cwd: {cwd}
  Model: {model}{?effort: with {effort} effort}
  Account: double@example.invalid

  Esc to exit
end
screen trust
  Do you trust the contents of this directory?
  {cwd}

  Claude Code may read, write or execute files in this folder.

  ❯ 1. Yes, continue
    2. No, quit

  Enter to confirm · Esc to exit
end
screen trust_no
  Do you trust the contents of this directory?
  {cwd}

  Claude Code may read, write or execute files in this folder.

    1. Yes, continue
  ❯ 2. No, quit

  Enter to confirm · Esc to exit
end
screen limit
{transcript}
  Claude usage limit reached · your limit resets at 7pm
  What do you want to do?
  ❯ 1. Stop and wait for limit to reset
    2. Upgrade your plan
end
screen approval
{transcript}
  Bash command
    {last}
  Do you want to run the following command?
  ❯ 1. Yes
    2. No, and tell Claude what to do differently (esc)
end
screen login
  Claude Code cannot start: authentication required.
  Please log in with /login.
end
)";

// The one client script that sets an effort, which its screens show right after the model. In the
// ready box the model and directory rows have no right border, since their width depends on the
// values filled in. The limit and approval screens offer numbered choices, but the shared rules
// react there only to Enter and Escape, both leading back to ready; picking another choice needs a
// rule from the test script.
constexpr std::string_view kCodexScript = R"(set model gpt-5.1-codex
set effort medium
set reply • Done.
screen boot
>_ OpenAI Codex (v0.0.0-double)
   Starting client…
end
screen ready
╭───────────────────────────────────────────────╮
│ >_ OpenAI Codex (v0.0.0-double)               │
│                                               │
│ model:     {model} {effort}   /model to change
│ directory: {cwd}
╰───────────────────────────────────────────────╯
{transcript}

› {input}{!input:Ask Codex to do anything}

  {model} {effort} · 100% context left · ? for shortcuts
end
screen busy
{transcript}
• Working ({elapsed}s • esc to interrupt)

› {input}

  {model} {effort} · 100% context left
end
say interrupted ■ Conversation interrupted - tell the model what to do differently.
screen status
/status

>_ OpenAI Codex (v0.0.0-double)

 Model:      {model} {effort}
 Directory:  {cwd}
 Approval:   {approval}
 Sandbox:    {sandbox}

Esc to exit
end
screen trust
> You are running Codex in {cwd}

  Do you trust the contents of this directory? Working with untrusted
  contents comes with higher risk of prompt injection.

› 1. Yes, continue
  2. No, quit

  Press enter to continue
end
screen trust_no
> You are running Codex in {cwd}

  Do you trust the contents of this directory? Working with untrusted
  contents comes with higher risk of prompt injection.

  1. Yes, continue
› 2. No, quit

  Press enter to continue
end
screen limit
{transcript}
  Approaching rate limits
  Switch to gpt-5.1-codex-mini for lower credit usage?

› 1. Switch to gpt-5.1-codex-mini
  2. Keep current model
  3. Keep current model (never show again)

  Press enter to confirm or esc to go back
end
screen approval
{transcript}
  Would you like to run the following command?

  $ {last}

› 1. Yes, proceed
  2. No, and tell Codex what to do differently (esc)

  Press enter to confirm or esc to cancel
end
screen login
>_ OpenAI Codex (v0.0.0-double)
  Not authenticated. Please log in with `codex login`.
end
)";

// Here the prompt is not the last row: a line with the model and the permission mode stands below
// it in both ready and busy. The busy hint reads "esc:cancel" where the three other clients write
// "esc to interrupt", so code that looks for a running turn by its wording meets a different text.
// The same shared Escape rule ends the turn.
constexpr std::string_view kGrokScript = R"(set model grok-4
set reply Done.
screen boot
Grok CLI (double)
Initializing client…
end
screen ready
Grok CLI (double) · {cwd}
{transcript}
minimal · /help
❯ {input}
Grok {model}{?effort: ({effort})} · {permission}
end
screen busy
{transcript}
{spinner} Thinking... ({elapsed}s · esc:cancel)
❯ {input}
Grok {model}{?effort: ({effort})} · {permission}
end
say interrupted Turn cancelled by user
screen status
Grok CLI (double)
  Model: {model} {effort}
  Permission mode: {permission}
  Esc to exit
end
screen trust
Do you trust the contents of this directory?
{cwd}
❯ 1. Yes, continue
  2. No, quit
end
screen trust_no
Do you trust the contents of this directory?
{cwd}
  1. Yes, continue
❯ 2. No, quit
end
screen limit
{transcript}
Usage limit reached for {model}. Try again later.
❯ 1. Keep waiting
  2. Quit
end
screen approval
{transcript}
Allow this command?
  {last}
❯ 1. Yes
  2. Yes, and don't ask again for anything (always-approve mode)
  3. No
end
screen login
Grok CLI (double)
Authentication required: set your API key.
end
)";

// The sparsest of the four: the busy screen shows no elapsed time, the trust question does not
// name the folder, and the limit screen is a bare notice without choices. Enter and Escape still
// leave that notice, because the shared rules do not depend on what a screen displays.
constexpr std::string_view kKimiScript = R"(set model k2
set reply Done.
screen boot
Kimi CLI (double)
Starting client…
end
screen ready
Kimi CLI (double) · {cwd}
{transcript}
❯ {input}
kimi {model}{?effort: ({effort})}
end
screen busy
{transcript}
{spinner} Thinking… (esc to interrupt)
❯ {input}
kimi {model}{?effort: ({effort})}
end
say interrupted Interrupted by user.
screen status
  Model: {model} {effort}
  Esc to exit
end
screen trust
Do you trust the contents of this directory?
❯ 1. Yes, continue
  2. No, quit
end
screen trust_no
Do you trust the contents of this directory?
  1. Yes, continue
❯ 2. No, quit
end
screen limit
{transcript}
Quota reached. Please wait for the reset.
end
screen approval
{transcript}
Approve this command?
  {last}
❯ 1. Yes
  2. No
end
screen login
Please log in to continue.
end
)";

}  // namespace

// Kept apart from the client scripts, so a caller needs both texts to have the rules as well as
// the screens.
std::string_view common_script() { return kCommonScript; }

std::string_view client_script(std::string_view client) {
  // Names are compared exactly, including case: "Codex" would not match here and would get the
  // last script below.
  if (client == "codex") return kCodexScript;
  if (client == "grok") return kGrokScript;
  if (client == "kimi") return kKimiScript;
  // Serves as the default too. An empty or unknown name gets this script and no error, so a new
  // client needs its own test above or it will show these screens.
  return kClaudeScript;
}

}  // namespace interactive_double
