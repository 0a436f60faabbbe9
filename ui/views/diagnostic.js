// Diagnostic view: the read-only diagnostic snapshot, one diagnosed journey,
// the engine rows, the actionable incidents and the two repair actions.
let DIAG_SNAPSHOT = null;
let DIAG_SELECTED_TRACE = '';
let DIAG_TIMER = null;
let DIAG_LOADING = false;
let DIAG_READ = null;

const DIAG_STATUS_LABELS = { waiting_human: 'ATTENTE HUMAINE', running: 'EN COURS', completed: 'TERMINÉ', failed: 'ÉCHEC', stopped: 'ARRÊTÉ' };

function diagStatusLabel(status) {
  const s = status === null || status === undefined ? '' : String(status);
  return DIAG_STATUS_LABELS[s] || (s ? s.toUpperCase() : 'INCONNU');
}

function diagTime(secs) {
  const n = Number(secs);
  if (!secs || !Number.isFinite(n) || n === 0) return '—';
  return twoDigitTime(new Date(n * 1000));
}

const diagNum = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const diagObj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});
const diagList = (v) => (Array.isArray(v) ? v : []);

function initDiagnostic() {
  $('diagRefresh').addEventListener('click', () => loadDiagnostics());
  $('diagTraceSelect').addEventListener('change', (e) => {
    DIAG_SELECTED_TRACE = e.target.value;
    renderDiagnosticTrace();
  });
  $('diagPrune').addEventListener('click', () => diagAction('prune'));
  $('diagArchive').addEventListener('click', () => diagAction('archive'));
  $('diagJumpIncidents').addEventListener('click', () => {
    document.querySelector('.diag-incidents').scrollIntoView({ behavior: 'smooth', block: 'start' });
  });
  if (DIAG_TIMER) clearInterval(DIAG_TIMER);
  DIAG_TIMER = setInterval(() => {
    if (ACTIVE_VIEW === 'diagnostic' && invoke) loadDiagnostics(true);
  }, 10000);
}

function loadDiagnostics(silent = false) {
  if (!invoke || DIAG_LOADING) return DIAG_READ || Promise.resolve();
  DIAG_LOADING = true;
  const button = $('diagRefresh');
  button.disabled = true;
  if (!silent) button.textContent = '↻ Lecture…';
  DIAG_READ = (async () => {
    try {
      DIAG_SNAPSHOT = await invoke('diagnostic_snapshot', {});
      renderDiagnostics();
    } catch (e) {
      const state = $('diagState');
      state.className = 'diag-state blocked';
      state.textContent = 'INDISPONIBLE';
      const detail = $('diagTraceDetail');
      detail.className = 'diag-empty';
      detail.textContent = 'Diagnostic inaccessible · ' + boundedUiError(e);
    } finally {
      DIAG_LOADING = false;
      DIAG_READ = null;
      button.disabled = false;
      button.textContent = '↻ Actualiser';
    }
  })();
  return DIAG_READ;
}

function diagTraces() { return diagList(diagObj(diagObj(DIAG_SNAPSHOT).traces).traces); }

function renderDiagnostics() {
  const snap = diagObj(DIAG_SNAPSHOT);
  const tracesPart = diagObj(snap.traces);
  const incidentsPart = diagObj(snap.incidents);
  const status = diagObj(snap.status);
  const health = diagObj(status.health);
  const counts = diagObj(status.diagnostics);
  const traces = diagTraces();
  const incidents = diagList(incidentsPart.incidents);

  const stopped = typeof tracesPart.stopped_count === 'number' ? tracesPart.stopped_count
    : traces.filter((t) => t && (t.status === 'failed' || t.status === 'stopped')).length;
  const open = typeof incidentsPart.open_count === 'number' ? incidentsPart.open_count
    : incidents.filter((i) => i && i.status === 'open').length;
  const critical = typeof incidentsPart.critical_count === 'number' ? incidentsPart.critical_count
    : incidents.filter((i) => i && i.status === 'open' && i.severity === 'critical').length;

  const score = typeof health.score === 'number' && Number.isFinite(health.score) ? health.score : null;
  const healthy = health.healthy === true;
  let verdict = 'warning';
  if (healthy) verdict = 'healthy';
  else if (critical > 0 || stopped > 0 || (score !== null && score < 50)) verdict = 'blocked';
  const state = $('diagState');
  state.className = 'diag-state ' + verdict;
  state.textContent = { healthy: 'SAIN', blocked: 'BLOQUÉ', warning: 'ATTENTION' }[verdict];

  setText('diagHealthScore', score === null ? '—' : `${score}/100`);
  const card = document.querySelector('.diag-health-card');
  card.classList.toggle('bad', score !== null && score < 50);
  card.classList.toggle('warn', score !== null && score >= 50 && !healthy);
  setText('diagHealthLabel', healthy ? 'OK · cockpit sain' : 'À corriger');
  const reasons = diagList(health.reasons).map((r) => String(r)).filter(Boolean);
  setText('diagHealthReasons', reasons.length ? reasons.join(' · ') : '—');

  setText('diagTraceCount', String(traces.length));
  setText('diagStoppedCount', String(stopped));
  setText('diagIncidentCount', String(open));
  setText('diagEventCount', String(diagNum(counts.events_in_window)));
  setText('diagTraceMeta', `${diagNum(tracesPart.waiting_human_count)} en attente humaine`);
  setText('diagIncidentMeta', critical > 0 ? `${critical} critique${critical > 1 ? 's' : ''}` : 'Règles déterministes');
  setText('diagEventMeta', `${diagNum(counts.error_events)} erreur(s) · ${diagNum(counts.warning_events)} alerte(s)`);

  setText('diagWorkspace', status.workspace_ready === true ? 'Prêt' : 'Indisponible');
  const sessions = diagObj(snap.sessions);
  setText('diagSessions', sessions.available === true ? `${diagNum(sessions.count)} observée(s)` : 'Indisponibles');
  const hermesRow = (id, entry, readyText, tip) => {
    const h = diagObj(entry);
    const el = $(id);
    if (!h.installed) el.textContent = 'Non détecté';
    // The Hermes documents carry their state under `status`.
    else el.textContent = h.status === 'ready' && h.consultation === true ? readyText : 'Bloqué';
    el.title = h.detail ? boundedUiError(h.detail) : tip;
  };
  hermesRow('diagHermes', snap.hermes, 'Prêt · local', 'Détection seule · aucun modèle appelé');
  hermesRow('diagHermesAcp', snap.hermes_acp, 'Prêt · agent', 'Négociation ACP seule · aucun modèle appelé');

  const relayEl = $('diagDesktopRelay');
  if (relayEl) {
    const relay = diagObj(snap.desktop_relay || status.desktop_relay);
    if (relay.source_available === false) {
      relayEl.textContent = 'Indisponible';
    } else if (relay.source_available === true) {
      const files = diagNum(relay.recognized_files);
      const unmarked = diagNum(relay.observed_unclaimed);
      relayEl.textContent = `${files} observée${files > 1 ? 's' : ''}` + (unmarked > 0 ? ` · ${unmarked} sans marqueur` : '');
    } else {
      relayEl.textContent = 'Inconnu';
    }
    const tip = ['Observation seule · aucun dispatch', 'aucun chemin', 'aucun nom source'];
    const stale = diagNum(relay.stale_observations);
    if (stale > 0) tip.push(`${stale} ancienne${stale > 1 ? 's' : ''}`);
    if (relay.limitation) tip.push(String(relay.limitation));
    relayEl.title = boundedUiError(tip.join(' · '));
  }

  setText('diagErrors', String(diagNum(diagObj(snap.errors).count)));
  setText('diagStale', String(diagNum(incidentsPart.stale_run_count)));

  if (!traces.some((t) => t && t.trace_id === DIAG_SELECTED_TRACE)) {
    DIAG_SELECTED_TRACE = traces.length && traces[0] && traces[0].trace_id ? String(traces[0].trace_id) : '';
  }
  const select = $('diagTraceSelect');
  const option = (value, label) => {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  };
  select.replaceChildren(...(traces.length
    ? traces.map((t) => option(t.trace_id || '', `${t.project_id || t.component || ''} · ${t.current_stage_label || ''} · ${diagStatusLabel(t.status)}`))
    : [option('', 'Aucun parcours')]));
  select.value = DIAG_SELECTED_TRACE;
  select.disabled = traces.length === 0;

  renderDiagnosticTrace();
  renderDiagnosticIncidents(incidents);
  setText('diagUpdated', 'Mis à jour à ' + twoDigitTime(new Date()));
}

function renderDiagnosticTrace() {
  const detail = $('diagTraceDetail');
  const trace = diagTraces().find((t) => t && t.trace_id && t.trace_id === DIAG_SELECTED_TRACE);
  if (!trace) {
    detail.className = 'diag-empty';
    detail.textContent = 'Aucun parcours journalisé.';
    return;
  }
  const status = String(trace.status || '');
  const steps = diagList(trace.steps).map((step, i) => {
    const s = diagObj(step);
    const code = esc(s.code || '') + (s.agent ? ' · ' + esc(s.agent) : '');
    return `<li class="diag-step ${s.status === 'failed' ? 'failed' : 'done'}"><b class="num">${String(i + 1).padStart(2, '0')}</b>`
      + `<div><b>${esc(s.label || '')}</b><small>${code}</small></div><time>${esc(diagTime(s.timestamp))}</time></li>`;
  }).join('');
  const missing = trace.expected_next_label
    ? `<li class="diag-missing"><b class="num">?</b><div><b>Premier maillon non observé</b><br>${esc(trace.expected_next_label)}</div></li>`
    : '';
  detail.className = 'diag-trace';
  detail.innerHTML = `<div class="diag-verdict ${esc(status)}"><div class="diag-verdict-head"><span>${esc(trace.current_stage_label || '')} · <b>${esc(diagStatusLabel(status))}</b></span>`
    + `<code>${esc(trace.trace_id)}</code></div><div class="diag-stop">${esc(trace.stop_reason || '')}</div>`
    + `<div class="diag-next"><b>Action suivante :</b> ${esc(trace.next_action || '')}</div></div>`
    + `<ol class="diag-timeline">${steps}${missing}</ol>`;
}

function renderDiagnosticIncidents(rows) {
  const list = $('diagIncidentList');
  const shown = diagList(rows).filter((i) => i && i.status !== 'resolved');
  if (!shown.length) {
    list.className = 'diag-empty';
    list.textContent = 'Aucun incident ouvert.';
    return;
  }
  list.className = 'diag-incident-list';
  list.innerHTML = shown.map((i) => {
    const severity = i.severity || 'warning';
    return `<article class="diag-incident"><div class="diag-incident-head"><b>${esc(i.component || 'moteur')} · ${esc(i.code || 'incident')}</b>`
      + `<span class="diag-severity ${esc(severity)}">${esc(severity)}</span></div>`
      + `<p>${esc(i.likely_cause || 'Cause non classée')}</p>`
      + `<small>Contrôle suivant : ${esc(i.next_check || 'Lire la chronologie du parcours')}</small></article>`;
  }).join('');
}

async function diagAction(kind) {
  if (!invoke) return;
  const buttons = [$('diagPrune'), $('diagArchive')];
  buttons.forEach((b) => { b.disabled = true; });
  const note = $('diagDoctorNote');
  try {
    if (kind === 'prune') {
      const n = await invoke('diagnostics_prune_stale', {});
      note.textContent = `Prune stale · ${diagNum(n)} run(s) clôturé(s).`;
    } else {
      const n = await invoke('diagnostics_archive_incidents', {});
      note.textContent = `Archive incidents · ${diagNum(n)} run(s) archivé(s).`;
    }
    // A read already under way may predate the action: let it end, then read again.
    if (DIAG_READ) await DIAG_READ;
    await loadDiagnostics();
    loadUsageSnapshot();
  } catch (e) {
    note.textContent = 'Action impossible · ' + boundedUiError(e);
  } finally {
    buttons.forEach((b) => { b.disabled = false; });
  }
}
