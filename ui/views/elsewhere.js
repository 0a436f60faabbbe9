// Work that another process runs on the state home, as every view tells it:
// the kinds a start meets, their words, the note of a view and its poll

// How the views name each kind of work that another process runs.
const ELSEWHERE_WORDS = {
  mission: 'Mission Ruvezidoz', pilot: 'Boucle Pilote', plan: 'Work Plan', build: 'Construction',
  coop: 'Vudizuz local', arena: 'Dovir locale',
};
const LOCAL_WORK_KINDS = ['coop', 'arena'];

// The work, in a status answer's `elsewhere` list, that another process runs
// on the same state home and that a start of kind `own` here would be
// refused for: any engine's work (a mission, a pilot loop, a Work Plan run,
// a build), and for a workshop or an arena any local work too; of kind
// `own` first. Work whose note is not read yet counts. null when none.
function workElsewhere(status, own) {
  const list = status && Array.isArray(status.elsewhere) ? status.elsewhere : [];
  const local = LOCAL_WORK_KINDS.includes(own);
  const met = list.filter((w) => w && (local || !LOCAL_WORK_KINDS.includes(w.kind)));
  return met.find((w) => w.kind === own) || met[0] || null;
}

// "Boucle Pilote p1 en cours dans un autre processus (pid 42)".
function elsewhereLine(work) {
  const what = ELSEWHERE_WORDS[work.kind] || 'Travail';
  const run = work.runId ? ` ${work.runId}` : '';
  const pid = Number.isInteger(work.pid) ? ` (pid ${work.pid})` : '';
  return `${what}${run} en cours dans un autre processus${pid}`;
}

function twoDigitTime(date) {
  return date.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// "démarré à 14:03:27" when the work's note gives its start, else empty.
function elsewhereStart(work) {
  const started = Number(work.startedAt);
  return started > 0 ? `démarré à ${twoDigitTime(new Date(started * 1000))}` : '';
}

// The note of a view without a run badge of its own (`id`): the badge
// "Autre processus", the work with its pid, and its start when its note
// gives one; hidden without work.
function showElsewhereNote(id, work) {
  const note = $(id);
  note.textContent = '';
  note.hidden = !work;
  if (!work) return;
  const part = (className, text) => {
    const span = document.createElement('span');
    span.className = className;
    span.textContent = text;
    return span;
  };
  note.append(part('pilot-state running elsewhere', 'Autre processus'), part('elsewhere-line', elsewhereLine(work)));
  const start = elsewhereStart(work);
  if (start) note.append(part('elsewhere-start', start));
}

// Every view shown follows the work other processes run on the state home,
// none of whose events reach this page: `poll`, one status read, runs 4 s
// after the last began while the view stays shown, whether or not it shows
// such work yet, so that work begun elsewhere shows within 5 s. One timer a
// view; leaving the view ends it, entering it again starts it anew; a read
// still under way lets its turn pass.
const ELSEWHERE_POLL_MS = 4000;
const ELSEWHERE_FOLLOW = {};
function followElsewhere(view, poll) {
  const follow = ELSEWHERE_FOLLOW[view] || (ELSEWHERE_FOLLOW[view] = { timer: null, reading: false });
  clearTimeout(follow.timer);
  follow.timer = setTimeout(async () => {
    follow.timer = null;
    if (ACTIVE_VIEW !== view) return;
    followElsewhere(view, poll);
    if (follow.reading) return;
    follow.reading = true;
    try {
      await poll();
    } finally {
      follow.reading = false;
    }
  }, ELSEWHERE_POLL_MS);
}
