// Dovir view: local lineups, the arena run, its stop and its result

let ARENA_RUN_STATE = 'idle';
let ARENA_STOP_REQUESTED = false;

const ARENA_UI = {
  run: 'arenaRun', stop: 'arenaStop', section: 'view-arena', phase: 'arenaPhase', phaseTxt: 'arenaPhaseTxt',
  busyLabel: 'Dovir en cours', idleLabel: 'Lancer l\'arène',
  cancelledText: 'Annulée (cancelled) · aucun verdict produit',
  workTitle: 'Dovir en cours', stopTitle: 'Arrêt arène…', workDetail: 'Comparaison des arrangements',
  stopCommand: 'arena_stop', stopDetail: 'Arrêt demandé… les runs en cours se terminent proprement.',
  statusCommand: 'arena_status', kind: 'arena', view: 'arena', elsewhere: 'arenaElsewhere',
  state: () => ARENA_RUN_STATE,
  setState: (state, detail) => setArenaRunState(state, detail),
  stopRequested: () => ARENA_STOP_REQUESTED,
  setStopRequested: (on) => { ARENA_STOP_REQUESTED = on; },
  showError: (text) => arenaMessage(text),
  cancelled: () => {
    arenaMessage('Dovir annulée (cancelled) · aucun verdict produit.', true);
    setArenaRunState('cancelled');
  },
};

function setArenaRunState(state, detail) {
  ARENA_RUN_STATE = state;
  $('arenaRuns').disabled = localRunPending(state);
  showLocalRunState(ARENA_UI, state, detail);
}

function arenaMessage(text, status) {
  const rank = $('arenaRank');
  rank.textContent = '';
  const line = labEl('div', 'empty', text);
  if (status) line.setAttribute('role', 'status');
  rank.append(line);
}

function renderArenaLineups() {
  const lineups = LOCALS.map((l) => ({ label: l.id, kind: 'Solo', detail: l.model || '' }));
  if (LOCALS.length >= 2) lineups.push({ label: `${LOCALS[0].id} + ${LOCALS[1].id}`, kind: 'Duo', detail: 'concertation locale' });
  if (!LOCALS.length) lineups.push({ label: 'Aucun modèle local', kind: '—', detail: 'Ollama indisponible' });
  const box = $('arenaLineups');
  box.textContent = '';
  lineups.forEach((lineup, i) => {
    const row = labEl('div', 'arena-lineup-row');
    const name = labEl('div', 'arena-lineup-name');
    const text = labEl('div');
    text.append(labEl('b', '', lineup.label), labEl('small', '', `${lineup.kind} · ${lineup.detail}`));
    name.append(labEl('em', '', String(i + 1).padStart(2, '0')), text);
    row.append(name);
    for (const unit of ['tests', 's', 'tk']) {
      const cell = labEl('div', 'arena-lineup-cell');
      cell.append(labEl('b', '', '—'), document.createTextNode(unit));
      row.append(cell);
    }
    row.append(labEl('span', 'arena-lineup-state', 'À mesurer'));
    box.append(row);
  });
}

function initArena() {
  renderArenaLineups();
  if (listen) {
    listen('arena:phase', (e) => {
      if (!localRunActive(ARENA_RUN_STATE) || ARENA_STOP_REQUESTED) return;
      const text = e.payload === null || e.payload === undefined ? '' : String(e.payload);
      setArenaRunState('running', text.slice(0, 180) || 'Dovir en cours…');
    });
  }
  $('arenaRun').addEventListener('click', launchArena);
  $('arenaStop').addEventListener('click', stopArena);
  $('arenaTask').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); launchArena(); }
  });
  setArenaRunState('idle');
}

// A read the view can go without: undefined when it cannot be made, and the
// view is left as it stands.
async function arenaRead(command) {
  if (!invoke) return undefined;
  try {
    return await invoke(command, {});
  } catch (e) {
    return undefined;
  }
}

async function loadPred() {
  const s = await arenaRead('suggest_arrangement');
  if (s === undefined) return;
  const box = $('arenaPred');
  if (!s || !s.arrangement) {
    box.hidden = true;
    box.textContent = '';
    return;
  }
  const confidence = s.enough_data
    ? `plancher Wilson ${Math.round(Number(s.floor_pct) || 0)}%`
    : 'données encore insuffisantes — lance quelques arènes';
  box.innerHTML = `<b>Prédiction</b> (avant de lancer) : <b class="arena-pred-arr">${esc(s.arrangement)}</b> devrait suffire — ${esc(confidence)}.<span class="dim"> v0 comptage + Wilson, pré-ML.</span>`;
  box.hidden = false;
}

async function loadBoard() {
  const list = await arenaRead('leaderboard');
  if (list === undefined) return;
  const board = $('arenaBoard');
  if (!Array.isArray(list) || !list.length) {
    board.innerHTML = '<div class="board-empty">aucune donnée — lance une arène.</div>';
    return;
  }
  board.innerHTML = list.map((entry) => `<div class="board-row"><span><b>${esc(entry.agent)}</b><span class="tr">${esc(entry.role)}</span></span>`
    + `<span>${Math.round(Number(entry.rate) || 0)}%<span class="tr">${esc(entry.wins)}/${esc(entry.trials)}</span></span></div>`).join('');
}

function renderArena(result) {
  const rank = $('arenaRank');
  const rows = result && Array.isArray(result.rows) ? result.rows : [];
  if (!rows.length) { arenaMessage('aucun résultat'); return; }
  const num = (v) => { const n = Number(v); return v !== null && Number.isFinite(n) ? n : 0; };
  const best = Math.max(...rows.map((r) => num(r.rate)));
  let winner = -1;
  rows.forEach((r, i) => {
    if (best - num(r.rate) < 0.000001 && (winner < 0 || num(r.tokens) < num(rows[winner].tokens))) winner = i;
  });
  if (!(best > 0)) winner = -1;
  rank.textContent = '';
  rows.forEach((r, i) => {
    const block = labEl('div', 'rk' + (i === winner ? ' win' : ''));
    const top = labEl('div', 'rk-top');
    top.append(labEl('span', 'rk-lbl', String(r.label ?? '') + (i === winner ? ' ✓' : '')), labEl('span', 'rk-rate', `${Math.round(num(r.rate))}%`));
    const bar = labEl('div', 'rk-bar');
    const fill = labEl('i');
    fill.style.width = `${Math.min(100, Math.max(0, Math.round(num(r.rate))))}%`;
    bar.append(fill);
    const meta = labEl('div', 'rk-meta');
    meta.append(
      labEl('span', '', `IC [${Math.round(num(r.ci_lo))}, ${Math.round(num(r.ci_hi))}]`),
      labEl('span', '', `${num(r.successes)}/${num(r.n)} succès`),
      labEl('span', '', `⏱ ${num(r.delay).toFixed(1)}s`),
      labEl('span', '', `🎟 ${Math.round(num(r.tokens))} tk`),
    );
    block.append(top, bar, meta);
    rank.append(block);
  });
  const lines = String((result && result.reco) || '').split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
  if (lines.length) {
    const reco = labEl('div', 'arena-reco');
    reco.innerHTML = fmt(lines[lines.length - 1]);
    rank.append(reco);
  }
}

async function launchArena() {
  if (localRunBlocked(ARENA_RUN_STATE)) return;
  const box = $('arenaTask');
  const task = box.value.trim();
  if (!task) { box.focus(); return; }
  let runs = Number.parseInt($('arenaRuns').value, 10);
  if (!Number.isFinite(runs)) runs = 3;
  runs = Math.min(9, Math.max(3, runs));
  arenaMessage('Dovir en cours · solo → duo → trio, jugés par compilation et exécution.');
  ARENA_STOP_REQUESTED = false;
  setArenaRunState('queued', 'Mise en file de l\'arène…');
  try {
    const result = await invoke('run_arena', { task, runs });
    if (ARENA_STOP_REQUESTED) {
      ARENA_UI.cancelled();
    } else {
      renderArena(result);
      setArenaRunState('succeeded');
      Promise.all([loadBoard(), loadPred()]);
    }
  } catch (e) {
    localRunFailed(ARENA_UI, e);
  } finally {
    ARENA_STOP_REQUESTED = false;
  }
}

function stopArena() {
  return requestLocalStop(ARENA_UI);
}
