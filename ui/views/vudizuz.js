// Vudizuz view: the cooperative local run and local construction, with the
// run-state helpers the Dovir view shares

let COOP_RUN_STATE = 'idle';
let COOP_STOP_REQUESTED = false;
const EXAMPLES = [
  "Propose 3 noms + slogan pour un outil d'IA locale.",
  'Explique RAG vs fine-tuning en 4 lignes.',
  'Plan en 5 étapes pour apprendre Rust en un mois.',
];

const localRunActive = (state) => state === 'queued' || state === 'running';
const localRunPending = (state) => localRunActive(state) || state === 'cancelling';
// "elsewhere": work of another process on the state home that a launch here
// would be refused for, told in the view's note; no launch nor stop from
// here while it lasts.
const localRunBlocked = (state) => localRunPending(state) || state === 'elsewhere';

// A new element with its classes and its text.
function labEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function colorLocal(id) {
  const local = LOCALS.find((l) => l.id === id);
  return local ? local.color : 'var(--dim)';
}

// What the Vudizuz and Dovir run states show alike: launch and stop buttons,
// busy section, phase line and working mode.
function showLocalRunState(ui, state, detail) {
  const pending = localRunPending(state);
  const active = localRunActive(state);
  const elsewhere = state === 'elsewhere';
  const run = $(ui.run);
  run.disabled = pending || elsewhere;
  run.classList.toggle('busy', pending);
  let label = pending ? ui.busyLabel : ui.idleLabel;
  if (state === 'cancelling') label = 'Arrêt en cours';
  else if (elsewhere) label = 'Occupé ailleurs';
  run.querySelector('.lbl').textContent = label;
  const stop = $(ui.stop);
  stop.hidden = !active;
  stop.disabled = !active;
  $(ui.section).setAttribute('aria-busy', pending ? 'true' : 'false');
  const phase = $(ui.phase);
  phase.dataset.state = state;
  phase.classList.toggle('show', pending || state === 'cancelled');
  phase.classList.toggle('cancelling', state === 'cancelling');
  phase.classList.toggle('cancelled', state === 'cancelled');
  const text = $(ui.phaseTxt);
  if (detail) text.textContent = detail;
  else if (state === 'queued') text.textContent = 'Mise en file…';
  else if (state === 'cancelling') text.textContent = 'Arrêt demandé…';
  else if (state === 'cancelled') text.textContent = ui.cancelledText;
  const shown = text.textContent || ui.workDetail;
  // Another process's run keeps this page's working mode as it is.
  if (pending) setWorkingMode(true, state === 'cancelling' ? ui.stopTitle : ui.workTitle, shown);
  else if (!elsewhere) setWorkingMode(false, 'En cours', shown);
}

// On entering the view, and at each read of its follow: work that
// another process runs on the state home, which a launch here would be
// refused for (a workshop, an arena or any engine's work), shows in the
// view's note with its pid and start, and no launch nor stop; its end brings
// the view back to idle. This page's own run is left alone.
async function loadLocalElsewhere(ui) {
  if (!invoke || localRunPending(ui.state())) return;
  let status;
  try {
    status = await invoke(ui.statusCommand, {});
  } catch (e) {
    return;
  }
  if (localRunPending(ui.state())) return;
  const other = workElsewhere(status, ui.kind);
  showElsewhereNote(ui.elsewhere, other);
  if (other) ui.setState('elsewhere');
  else if (ui.state() === 'elsewhere') ui.setState('idle');
}

// A local run's stop: the flag, then the command; a stop refused on the way
// lets the run go on and can be asked again.
async function requestLocalStop(ui) {
  if (!localRunActive(ui.state())) return;
  ui.setStopRequested(true);
  ui.setState('cancelling', ui.stopDetail);
  try {
    await invoke(ui.stopCommand, {});
  } catch (e) {
    if (ui.state() !== 'cancelling') return;
    ui.setStopRequested(false);
    ui.showError('Arrêt non transmis : ' + boundedUiError(e));
    ui.setState('running', 'Exécution toujours active · tu peux redemander l\'arrêt');
  }
}

// A failed run call: cancelled when a stop was asked or the text says so.
function localRunFailed(ui, error) {
  const text = boundedUiError(error);
  if (ui.stopRequested() || isCancelledUiError(text)) {
    ui.cancelled();
  } else {
    ui.showError('Erreur : ' + text);
    ui.setState('failed');
  }
}

const COOP_UI = {
  run: 'run', stop: 'coopStop', section: 'view-coop', phase: 'phase', phaseTxt: 'phaseTxt',
  busyLabel: 'Coopération en cours', idleLabel: 'Lancer',
  cancelledText: 'Annulée (cancelled) · aucun nouveau résultat ne sera affiché',
  workTitle: 'Vudizuz local', stopTitle: 'Arrêt…', workDetail: 'Coopération locale',
  stopCommand: 'coop_stop', stopDetail: 'Arrêt demandé… la coopération se termine proprement.',
  statusCommand: 'coop_status', kind: 'coop', view: 'coop', elsewhere: 'coopElsewhere',
  state: () => COOP_RUN_STATE,
  setState: (state, detail) => setCoopRunState(state, detail),
  stopRequested: () => COOP_STOP_REQUESTED,
  setStopRequested: (on) => { COOP_STOP_REQUESTED = on; },
  showError: (text) => showCoopError(text),
  cancelled: () => {
    $('finalWrap').hidden = true;
    setCoopRunState('cancelled');
  },
};

function setCoopRunState(state, detail) {
  COOP_RUN_STATE = state;
  showLocalRunState(COOP_UI, state, detail);
}

function showCoopError(text) {
  const err = $('err');
  err.textContent = text || '';
  err.classList.toggle('show', !!text);
}

// Events count only while a run is under way and nobody asked to stop it.
function coopEventWanted() {
  return localRunActive(COOP_RUN_STATE) && !COOP_STOP_REQUESTED;
}

function renderDispatch(list) {
  $('dispatchWrap').hidden = false;
  const box = $('dispatch');
  box.textContent = '';
  for (const entry of Array.isArray(list) ? list : []) {
    const agent = String((entry && entry.agent) || '');
    const role = String((entry && entry.role) || '');
    const row = labEl('div', 'role' + (role.includes('synth') ? ' synth' : ''));
    const dot = labEl('span', 'dot');
    dot.style.background = colorLocal(agent);
    row.append(dot, labEl('b', '', agent), labEl('span', 'arrow', '→'), labEl('span', 'tag', role));
    box.append(row);
  }
}

function draftCard(local) {
  const card = labEl('div', 'card pending');
  card.id = 'd_' + local.id;
  const top = labEl('div', 'top');
  top.style.background = local.color;
  const hd = labEl('div', 'hd');
  const dot = labEl('i');
  dot.style.background = local.color;
  hd.append(dot, labEl('span', 'nm', local.id), labEl('span', 'md', local.model || ''));
  const bd = labEl('div', 'bd');
  const think = labEl('span', 'think');
  think.append(labEl('i'), labEl('i'), labEl('i'));
  bd.append(think, document.createTextNode(' réfléchit…'));
  card.append(top, hd, bd);
  return card;
}

function fillDraft(draft) {
  const card = draft && draft.agent !== undefined ? document.getElementById('d_' + draft.agent) : null;
  if (!card) return;
  card.classList.remove('pending');
  card.querySelector('.bd').innerHTML = fmt(draft.text);
}

function addCritique(critique) {
  const agent = String((critique && critique.agent) || '');
  $('concertWrap').hidden = false;
  const box = $('concert');
  const bubble = labEl('div', 'bubble');
  const who = labEl('div', 'who', agent);
  who.style.color = colorLocal(agent);
  const msg = labEl('div', 'msg');
  msg.style.borderLeftColor = colorLocal(agent);
  msg.innerHTML = fmt(critique && critique.text);
  bubble.append(who, msg);
  box.append(bubble);
  $('concertCount').textContent = String(box.querySelectorAll('.bubble').length);
}

function showFinal(text, by) {
  $('finalWrap').hidden = false;
  $('finalTxt').innerHTML = fmt(text);
  if (by) $('synthBy').textContent = '· synthèse par ' + by;
}

// The run's answer holds all its events drew. The events come by a stream of
// their own, not ordered with the answer: on a loaded machine the answer can
// come first and the later events are dropped, so the panels are drawn again
// from it, replacing what the events drew.
function showCoopResult(result) {
  if (!result) return;
  if (Array.isArray(result.dispatch)) renderDispatch(result.dispatch);
  if (Array.isArray(result.drafts)) result.drafts.forEach(fillDraft);
  if (Array.isArray(result.critiques)) {
    $('concertWrap').hidden = true;
    $('concert').textContent = '';
    $('concertCount').textContent = '0';
    result.critiques.forEach(addCritique);
  }
  if (result.final_answer) showFinal(result.final_answer, result.synthesizer);
}

async function launchCoop() {
  if (localRunBlocked(COOP_RUN_STATE)) return;
  showCoopError('');
  const box = $('task');
  const task = box.value.trim();
  if (!task) { box.focus(); return; }
  for (const id of ['empty', 'dispatchWrap', 'concertWrap', 'finalWrap']) $(id).hidden = true;
  for (const id of ['dispatch', 'concert', 'finalTxt', 'synthBy']) $(id).textContent = '';
  $('concertCount').textContent = '0';
  $('draftWrap').hidden = false;
  $('draftCount').textContent = String(LOCALS.length);
  const drafts = $('drafts');
  drafts.textContent = '';
  for (const local of LOCALS) drafts.append(draftCard(local));
  COOP_STOP_REQUESTED = false;
  setCoopRunState('queued', 'Mise en file de la coopération locale…');
  try {
    const result = await invoke('run_task', { task });
    if (COOP_STOP_REQUESTED) {
      COOP_UI.cancelled();
    } else {
      showCoopResult(result);
      showCoopError('');
      setCoopRunState('succeeded');
    }
  } catch (e) {
    localRunFailed(COOP_UI, e);
  } finally {
    COOP_STOP_REQUESTED = false;
  }
}

function stopCoop() {
  return requestLocalStop(COOP_UI);
}

function renderCoopRoster() {
  setText('coopRosterCount', `${LOCALS.length} modèle(s) prêt(s)`);
  const detail = $('coopRosterDetail');
  detail.textContent = '';
  if (!LOCALS.length) detail.append(labEl('div', 'pilot-log-empty', 'Aucun moteur local prêt.'));
  for (const local of LOCALS) {
    const row = labEl('div', 'coop-model');
    const mark = labEl('i');
    mark.style.background = local.color;
    row.append(mark, labEl('b', '', local.id), labEl('em', '', local.model || ''));
    detail.append(row);
  }
}

function initCoop() {
  renderCoopRoster();
  const chips = $('examples');
  chips.textContent = '';
  EXAMPLES.forEach((example, i) => {
    const chip = labEl('button', 'ex', example.length <= 40 ? example : example.slice(0, 38) + '…');
    chip.type = 'button';
    chip.dataset.i = String(i);
    chip.addEventListener('click', () => {
      const box = $('task');
      box.value = EXAMPLES[i];
      box.focus();
    });
    chips.append(chip);
  });
  if (listen) {
    listen('coop:phase', (e) => {
      if (!coopEventWanted()) return;
      const text = e.payload === null || e.payload === undefined ? '' : String(e.payload);
      setCoopRunState('running', text.slice(0, 180) || 'Coopération en cours…');
    });
    listen('coop:dispatch', (e) => { if (coopEventWanted()) renderDispatch(e.payload); });
    listen('coop:draft', (e) => { if (coopEventWanted()) fillDraft(e.payload); });
    listen('coop:critique', (e) => { if (coopEventWanted()) addCritique(e.payload); });
    listen('coop:final', (e) => { if (coopEventWanted()) showFinal(e.payload); });
  }
  $('run').addEventListener('click', launchCoop);
  $('coopStop').addEventListener('click', stopCoop);
  $('task').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); launchCoop(); }
  });
  setCoopRunState('idle');
  initLocalConstruct();
}

// Local construction: one to three files written by a local model, promoted
// only when the gate passes.
function initLocalConstruct() {
  const button = $('lcRun');
  if (button.dataset.wired) return;
  button.dataset.wired = '1';
  const chosen = LOCALS.find((l) => l.id === 'qwen') || LOCALS[0];
  if (chosen) $('lcModel').value = chosen.model || 'qwen2.5:latest';
  button.addEventListener('click', runLocalConstruct);
}

function localConstructTurns() {
  const raw = $('lcTurns').value.trim();
  const n = Number(raw);
  return raw === '' || !Number.isFinite(n) ? 3 : Math.max(0, Math.trunc(n));
}

async function runLocalConstruct() {
  const status = $('lcStatus');
  if (!invoke) { status.textContent = 'Disponible uniquement dans l\'appli Corvane.'; return; }
  const projectPath = $('lcProject').value.trim();
  const relativePath = $('lcPath').value.trim();
  const objective = $('lcObjective').value.trim();
  if (!projectPath || !relativePath || !objective) { status.textContent = 'Projet, fichier et objectif sont requis.'; return; }
  const button = $('lcRun');
  const out = $('lcOut');
  button.disabled = true;
  button.classList.add('busy');
  status.textContent = 'Construction en cours…';
  out.hidden = true;
  out.textContent = '';
  setWorkingMode(true, 'Construction locale', 'Ollama + gate');
  const model = $('lcModel').value.trim();
  const gate = $('lcGate').value.trim();
  const request = {
    projectPath, relativePath, objective, model: model || null, gate: gate || null,
    maxTurns: localConstructTurns(), dryRun: $('lcDry').checked,
  };
  try {
    const r = (await invoke('local_construct_run', { request })) || {};
    const count = (v) => (v === null || v === undefined ? 0 : v);
    const suffix = r.tokenKind === 'measured' ? ` · tok ${count(r.measuredPromptTokens)}/${count(r.measuredGeneratedTokens)}` : '';
    if (r.promoted) status.textContent = `Promu · ${r.relativePath} · ${r.turnsUsed} tour(s)${suffix}`;
    else if (r.gatePassed) status.textContent = `Dry-run OK · staging seul${suffix}`;
    else status.textContent = `Gate rouge · ${r.turnsUsed} tour(s) · staging conservé${suffix}`;
    out.textContent = [
      `gate=${r.gatePassed ? 'VERT' : 'ROUGE'} · tours=${r.turnsUsed} · bytes=${r.bytesWritten}`,
      r.finalPath ? `final: ${r.finalPath}` : '',
      r.stagedPath ? `stage: ${r.stagedPath}` : '',
      r.gateOutput ? `sortie gate:\n${r.gateOutput}` : '',
    ].filter(Boolean).join('\n');
    out.hidden = false;
    loadUsageSnapshot();
  } catch (e) {
    status.textContent = 'Échec · ' + boundedUiError(e);
  } finally {
    button.disabled = false;
    button.classList.remove('busy');
    setWorkingMode(false, 'En cours');
  }
}
