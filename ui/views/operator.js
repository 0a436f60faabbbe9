// Operator cockpit: the lane, its preview, authorization, claim and run

let ORCH_OPERATOR_STATUS = { enabled: false, armedRequestId: null, activeRequestId: null, pending: [] };
let ORCH_OPERATOR_NOTICE = '';
let ORCH_OPERATOR_PREVIEW_ID = '';
let ORCH_OPERATOR_PREVIEW_TEAM = null;
let ORCH_OPERATOR_BLOCKED_KEY = '';
let ORCH_OPERATOR_RUN = null;
const ORCH_OPERATOR_REVOKED = new Set();
const ORCH_OPERATOR_TERMINAL = {};
let ORCH_OPERATOR_TIMER = null;
let ORCH_OPERATOR_POLL_MS = 2000;
let OPERATOR_FILM_LIVE = {};
let OPERATOR_FILM_TASK_AGENT = {};
let ORCH_RADAR_AGENT_OVERLAY = false;
let OPERATOR_READY_AT = 0;
const OPERATOR_READY_MIN_MS = 3500;
// The working mode this cockpit switched on itself; the only one it switches off.
const OPERATOR_WORK_TITLES = ['Operator GO', 'Operator / plan'];
let OPERATOR_WORK_OWNED = false;

const ORCH_OPERATOR_CANCELLED = 'ORCH-CANCELLED · Mission annulée ; aucune nouvelle étape autorisée.';
const OPERATOR_DEFAULT_STATUS = 'Une IA peut préparer une mission, jamais l’approuver ni l’exécuter.';

function operatorPending(status) {
  return status && Array.isArray(status.pending) ? status.pending.filter((p) => p && p.requestId) : [];
}

function displayedOperatorRequest(status) {
  const s = status || {};
  const pending = operatorPending(s);
  if (s.armedRequestId) {
    const armed = pending.find((p) => p.requestId === s.armedRequestId);
    if (armed) return armed;
  }
  return pending[0] || null;
}

function operatorAgentsText(request) {
  return (Array.isArray(request.selectedAgents) ? request.selectedAgents : []).join(' + ');
}

function setOperatorStatusLine(text) {
  setText('operatorStatus', text);
}

function previewOperatorRequest(request, active) {
  if (request.requestId !== ORCH_OPERATOR_PREVIEW_ID && !ORCH_OPERATOR_PREVIEW_TEAM) {
    ORCH_OPERATOR_PREVIEW_TEAM = NODES.map((n) => ({ id: n.id, sel: n.sel, target: n.target }));
  }
  const wanted = new Set(Array.isArray(request.selectedAgents) ? request.selectedAgents : []);
  let redraw = request.requestId !== ORCH_OPERATOR_PREVIEW_ID;
  for (const node of NODES) {
    const sel = wanted.has(node.id);
    if (node.sel !== sel) { node.sel = sel; redraw = true; }
  }
  if (redraw) renderOrchAgents();
  $('orchTask').value = request.task || '';
  const agents = operatorAgentsText(request);
  if (!active && !orchMissionActive()) {
    setOrchState('', 'Mission prête à autoriser');
    setOrchFlow('consult');
    const count = Array.isArray(request.selectedAgents) ? request.selectedAgents.length : 0;
    setText('orchHint', `${count} IA prêtes · ${agents}${request.hermesConsultantRequested ? ' · avis Hermes ACP inclus' : ''}`);
    const card = document.createElement('div');
    card.className = 'or-card final';
    const name = document.createElement('div');
    name.className = 'or-name';
    name.textContent = 'Mission préparée';
    const text = document.createElement('div');
    text.className = 'or-text';
    text.textContent = `${orchProjectName(request.projectId)} · ${agents} · attente de l'autorisation unique`;
    card.append(name, text);
    $('orBody').replaceChildren(card);
  }
  ORCH_OPERATOR_PREVIEW_ID = request.requestId;
  // Written by another program: text only, never markup.
  const box = $('operatorRequest');
  const head = document.createElement('b');
  head.textContent = `${request.projectId || ''} · ${agents}`;
  const task = document.createElement('div');
  task.textContent = String(request.task || '').slice(0, 220);
  box.replaceChildren(head, task);
  if (request.hermesConsultantRequested) {
    const hermes = document.createElement('div');
    hermes.className = 'operator-hermes';
    hermes.textContent = 'Hermes Agent relira la synthèse · provider externe possible · quota non attesté';
    box.append(hermes);
  }
  box.classList.add('show');
}

function endOperatorPreview(active) {
  if (ORCH_OPERATOR_PREVIEW_ID && !active) {
    $('orchTask').value = '';
    const kept = ORCH_OPERATOR_PREVIEW_TEAM || [];
    for (const node of NODES) {
      const saved = kept.find((k) => k.id === node.id);
      if (saved) { node.sel = saved.sel; node.target = saved.target; }
    }
    renderOrchAgents();
    ORCH_OPERATOR_PREVIEW_ID = '';
    ORCH_OPERATOR_PREVIEW_TEAM = null;
  }
  const box = $('operatorRequest');
  box.classList.remove('show');
  box.replaceChildren();
}

function renderOperatorLane(status) {
  ORCH_OPERATOR_STATUS = status && typeof status === 'object' ? status : { enabled: false, armedRequestId: null, activeRequestId: null, pending: [] };
  const s = ORCH_OPERATOR_STATUS;
  const request = displayedOperatorRequest(s);
  const active = s.activeRequestId || '';
  const armed = !!s.enabled;
  const panel = $('operatorPanel');
  const attention = (request && request.requestId) || active || '';
  if (attention && panel.dataset.attention !== attention) panel.open = true;
  panel.dataset.attention = attention;

  const badge = $('operatorBadge');
  badge.textContent = active ? 'CONSULTATION' : (armed ? 'ARMÉ' : 'FERMÉ');
  badge.classList.toggle('armed', armed || !!active);

  const toggle = $('operatorToggle');
  if (active) toggle.textContent = 'Annuler la mission';
  else if (armed) toggle.textContent = 'Fermer la lane';
  else if (request) toggle.textContent = request.intent === 'consult_then_build' ? 'Autoriser la mission affichée · 15 min' : 'Autoriser la consultation affichée · 15 min';
  else toggle.textContent = 'Aucune demande à autoriser';
  toggle.classList.toggle('armed', armed);
  // No arming while an engine runs in another process: the backend would
  // refuse the consultation it lets in. Closing and aborting stay offered.
  const engineElsewhere = !active && !armed && !!request && !!ORCH_ELSEWHERE;
  toggle.disabled = ORCH_OPERATOR_BUSY || (!active && !armed && !request) || engineElsewhere;

  const decline = $('operatorDecline');
  decline.classList.toggle('show', !!request && !ORCH_OPERATOR_BUSY);
  decline.disabled = !request || ORCH_OPERATOR_BUSY;

  const waiting = operatorPending(s).length;
  let line;
  if (active) line = 'Demande prise en charge · la lane one-shot est refermée.';
  else if (armed) line = ORCH_OPERATOR_NOTICE || (request ? `Lane armée uniquement pour ${request.requestId} · prise en charge imminente.` : 'La demande autorisée n\'est plus disponible · ferme la lane.');
  else if (engineElsewhere) line = 'Moteur occupé · ' + elsewhereLine(ORCH_ELSEWHERE);
  else if (waiting) line = `${waiting} demande${waiting > 1 ? 's' : ''} préparée${waiting > 1 ? 's' : ''} · arme la lane pour en prendre une.`;
  else line = ORCH_OPERATOR_NOTICE || OPERATOR_DEFAULT_STATUS;
  setOperatorStatusLine(line);

  if (request) previewOperatorRequest(request, active);
  else endOperatorPreview(active);
  updateOrchPrimaryLabel();
}

function scheduleOperatorPoll(ms) {
  if (ORCH_OPERATOR_TIMER) clearInterval(ORCH_OPERATOR_TIMER);
  ORCH_OPERATOR_POLL_MS = ms;
  ORCH_OPERATOR_TIMER = setInterval(pollOperatorLane, ms);
}

async function pollOperatorLane() {
  if (!invoke || ORCH_OPERATOR_BUSY) return;
  try {
    const status = await invoke('operator_lane_status', {});
    if (ORCH_OPERATOR_BUSY) return;
    renderOperatorLane(status);
    await claimArmedOperator(status);
  } catch (e) {
    setOperatorStatusLine('Operator indisponible · ' + boundedUiError(e));
  }
  await pollOperatorReadiness(false);
  await pollOperatorRadar();
}

async function toggleOperatorLane() {
  if (!invoke || ORCH_OPERATOR_BUSY) return;
  ORCH_OPERATOR_BUSY = true;
  renderOperatorLane(ORCH_OPERATOR_STATUS);
  let failure = '';
  let armedState = null;
  try {
    const s = ORCH_OPERATOR_STATUS || {};
    let command = 'operator_lane_enable';
    let args = {};
    if (s.activeRequestId) command = 'operator_lane_abort_active';
    else if (s.enabled) command = 'operator_lane_disable';
    else {
      const request = displayedOperatorRequest(s);
      if (!request) throw 'Aucune demande Operator à autoriser';
      if (ORCH_ELSEWHERE) throw 'Moteur occupé · ' + elsewhereLine(ORCH_ELSEWHERE);
      ORCH_OPERATOR_NOTICE = '';
      args = { requestId: request.requestId, requestSha256: request.requestSha256 };
    }
    const answer = await invoke(command, args);
    renderOperatorLane(answer);
    if (command === 'operator_lane_enable') {
      ORCH_OPERATOR_REVOKED.delete(args.requestId);
      armedState = answer;
    }
  } catch (e) {
    failure = boundedUiError(e);
  } finally {
    ORCH_OPERATOR_BUSY = false;
    renderOperatorLane(ORCH_OPERATOR_STATUS);
  }
  if (failure) setOperatorStatusLine(failure);
  if (armedState) await claimArmedOperator(armedState);
}

async function declineOperatorRequest() {
  const request = displayedOperatorRequest(ORCH_OPERATOR_STATUS);
  if (!invoke || !request || ORCH_OPERATOR_BUSY) return;
  ORCH_OPERATOR_BUSY = true;
  renderOperatorLane(ORCH_OPERATOR_STATUS);
  let failure = '';
  try {
    await invoke('operator_lane_decline', {
      requestId: request.requestId, requestSha256: request.requestSha256,
      reason: 'Refusée depuis le cockpit avant consultation',
    });
    ORCH_OPERATOR_NOTICE = 'Demande refusée · aucun agent lancé.';
  } catch (e) {
    failure = boundedUiError(e);
  } finally {
    ORCH_OPERATOR_BUSY = false;
    renderOperatorLane(ORCH_OPERATOR_STATUS);
  }
  setOperatorStatusLine(failure || ORCH_OPERATOR_NOTICE);
  pollOperatorLane();
}

function operatorClaimBlock(status) {
  const s = status || ORCH_OPERATOR_STATUS || {};
  if (!s.enabled || !s.armedRequestId) return null;
  if (!ORCH_PROJECTS.length) return { code: 'no_projects', message: 'Vudizuz de travail indisponible · recharge avant de reprendre la mission.' };
  if (ORCH_BUILD_ACTIVE) return { code: 'build_active', message: 'Construction déjà active · termine-la ou annule-la avant cette mission.' };
  if (orchMissionActive()) return { code: 'deadline_active', message: 'Consultation déjà active · termine-la ou annule-la avant cette mission.' };
  if (ORCH_OPERATOR_BUSY) return { code: 'orch_busy', message: 'Cockpit occupé · la mission reste armée et bornée.' };
  return null;
}

function checkOperatorCancellation(control) {
  if (control && control.cancelRequested) throw ORCH_OPERATOR_CANCELLED;
}

async function revokeOperatorAuthorization(request) {
  const r = request || {};
  ORCH_OPERATOR_REVOKED.add(r.requestId);
  if (r.deliveryId) {
    const answer = await invoke('delivery_cancel_mission', { id: r.deliveryId, requestId: r.requestId, requestSha256: r.requestSha256 });
    if (answer && answer.stop_confirmed === true) {
      ORCH_OPERATOR_TERMINAL[r.requestId] = 'cancelled';
      if (ORCH_OPERATOR_STATUS && ORCH_OPERATOR_STATUS.activeRequestId === r.requestId) {
        ORCH_OPERATOR_STATUS = { ...ORCH_OPERATOR_STATUS, activeRequestId: null };
      }
    }
    return answer;
  }
  const status = (await invoke('operator_lane_status', {})) || {};
  if (status.enabled && status.armedRequestId === r.requestId) await invoke('operator_lane_disable', {});
  const waiting = operatorPending(status).find((p) => p.requestId === r.requestId && p.requestSha256 === r.requestSha256);
  if (waiting) {
    await invoke('operator_lane_decline', {
      requestId: r.requestId, requestSha256: r.requestSha256, reason: 'Autorisation retirée ; nouvelle préparation requise',
    });
  }
  return status;
}

async function claimArmedOperator(status, control = null) {
  const s = status || {};
  if (!s.enabled || !s.armedRequestId || ORCH_OPERATOR_BUSY) return false;
  const id = s.armedRequestId;
  if (ORCH_OPERATOR_REVOKED.has(id) || ORCH_OPERATOR_TERMINAL[id]) return false;
  const pending = operatorPending(s).find((p) => p.requestId === id);
  if (control && (control.requestId !== id || (pending && pending.requestSha256 !== control.requestSha256))) return false;
  if (!pending) {
    ORCH_OPERATOR_NOTICE = 'Operator bloqué · la demande armée n\'est plus disponible.';
    setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    return false;
  }
  const block = operatorClaimBlock(s);
  if (block) {
    ORCH_OPERATOR_NOTICE = 'Operator bloqué · ' + block.message;
    setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    const key = `${id}:${block.code}`;
    if (key !== ORCH_OPERATOR_BLOCKED_KEY) {
      ORCH_OPERATOR_BLOCKED_KEY = key;
      try {
        const answer = await invoke('operator_lane_mark_claim_blocked', { requestId: id, requestSha256: pending.requestSha256, reason: block.code });
        renderOperatorLane(answer);
      } catch (e) {
        setOperatorStatusLine(ORCH_OPERATOR_NOTICE + ' · ' + boundedUiError(e));
      }
    }
    return false;
  }
  ORCH_OPERATOR_BLOCKED_KEY = '';
  return runOperatorRequest(pending, control);
}

async function runOperatorRequest(pending, control = null) {
  if (ORCH_OPERATOR_BUSY || !pending) return false;
  ORCH_OPERATOR_BUSY = true;
  ORCH_OPERATOR_NOTICE = '';
  renderOperatorLane(ORCH_OPERATOR_STATUS);
  const run = control || { requestId: pending.requestId, requestSha256: pending.requestSha256, projectId: pending.projectId, cancelRequested: false };
  ORCH_OPERATOR_RUN = run;
  let claimed = false;
  try {
    checkOperatorCancellation(run);
    const claim = (await invoke('operator_lane_claim', { requestId: pending.requestId, requestSha256: pending.requestSha256 })) || {};
    claimed = true;
    ORCH_OPERATOR_STATUS = { ...ORCH_OPERATOR_STATUS, enabled: false, armedRequestId: null, activeRequestId: pending.requestId, pending: [] };
    const requestId = claim.requestId || pending.requestId;
    const requestSha256 = claim.requestSha256 || pending.requestSha256;
    const task = String(claim.task !== undefined ? claim.task : pending.task || '');
    checkOperatorCancellation(run);
    const projectId = claim.projectId || pending.projectId;
    let project = ORCH_PROJECTS.find((p) => p && p.id === projectId);
    if (!project) {
      const rows = await invoke('project_list', {});
      ORCH_PROJECTS = Array.isArray(rows) ? rows : [];
      project = ORCH_PROJECTS.find((p) => p && p.id === projectId);
    }
    if (!project) throw 'Vudizuz Operator indisponible dans le desktop';
    ORCH_PROJECT_ID = project.id;
    $('orchTask').value = task;
    ORCH_OPERATOR_PREVIEW_ID = '';
    ORCH_OPERATOR_PREVIEW_TEAM = null;
    const team = new Set(Array.isArray(claim.selectedAgents) ? claim.selectedAgents : []);
    const bindings = Array.isArray(claim.targetBindings) ? claim.targetBindings : [];
    for (const node of NODES) {
      node.sel = team.has(node.id);
      if (node.sel && node.kind === 'cloud') {
        const bound = bindings.find((b) => b && b.agentId === node.id);
        node.target = bound && bound.target ? String(bound.target) : '';
      }
    }
    const unbound = NODES.filter((n) => n.sel && n.kind === 'cloud' && !n.target);
    if (unbound.length) throw 'Session exacte absente pour ' + unbound.map((n) => n.label).join(', ');
    invalidateOrchSynthesis('');
    renderOrchProjects({ projectId: project.id, preserveSelectedTargets: true });
    await loadOrchAutonomy();
    renderOrchAgents();
    setOrchState('running', 'Demande MCP prise en charge');
    setText('orchHint', `Operator · ${requestId} · préflight de l’équipe`);
    persistOrchUiState('preflight');
    checkOperatorCancellation(run);
    await dispatchOrch(requestId, requestSha256, run);
    checkOperatorCancellation(run);
    if (!ORCH_CONSULTATION_ID || ORCH_SYNTH_TASK !== task.trim()) throw 'La consultation Operator n’a pas produit de reçu scellé';
    const hermesApplied = ORCH_SYNTH_HERMES;
    await invoke('operator_lane_mark_consulted', {
      requestId, requestSha256, consultationId: ORCH_CONSULTATION_ID, teamSha256: ORCH_SYNTH_TEAM_SHA,
    });
    ORCH_OPERATOR_STATUS = { ...ORCH_OPERATOR_STATUS, activeRequestId: null };
    checkOperatorCancellation(run);
    const hermes = hermesApplied ? ' · avis Hermes ACP consolidé localement' : '';
    if ((claim.intent || pending.intent) === 'consult_only') {
      ORCH_OPERATOR_NOTICE = `Consultation read-only scellée${hermes} · aucune construction autorisée.`;
      setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    } else {
      ORCH_OPERATOR_NOTICE = `Synthèse scellée${hermes} · construction bornée autorisée par le consentement initial.`;
      setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
      const built = await startOrchBuild(run);
      if (!built) throw ($('orchHint').textContent.trim() || 'Construction non terminée');
    }
    return true;
  } catch (e) {
    let message = boundedUiError(e);
    ORCH_OPERATOR_REVOKED.add(pending.requestId);
    if (claimed && !run.deliveryId) {
      try {
        await invoke('operator_lane_mark_failed', { requestId: pending.requestId, requestSha256: pending.requestSha256, reason: message });
      } catch (ignored) {
        // Already closed or expired: the withdrawal below still runs.
      }
    }
    try {
      await revokeOperatorAuthorization(run);
    } catch (err) {
      message += ' · Retrait à confirmer : ' + boundedUiError(err);
    }
    setText('orchHint', message);
    if (run.cancelRequested) persistOrchUiState('cancelled', orchTerminalEvent('warning', 'ORCH-CANCELLED', message));
    else persistOrchUiState('failed', orchTerminalEvent('error', 'OPERATOR-FAILED', message));
    ORCH_OPERATOR_NOTICE = 'Demande suspendue · ' + message;
    setOperatorStatusLine(ORCH_OPERATOR_NOTICE);
    setOrchState('red', 'Operator suspendu');
    return false;
  } finally {
    if (ORCH_OPERATOR_RUN === run) ORCH_OPERATOR_RUN = null;
    ORCH_OPERATOR_BUSY = false;
    // A delivery copy is left with its mission: neither its seal nor its
    // folder stays on offer.
    if (!ORCH_OPERATOR_RUN && isOrchDeliveryCopy(ORCH_SYNTH_PROJECT_ID)) {
      clearOrchSynthesisRecord(false);
      hideOrchBuildButton();
    }
    if (!ORCH_OPERATOR_RUN && isOrchDeliveryCopy(ORCH_PROJECT_ID)) renderOrchProjects();
    setTimeout(pollOperatorLane, 0);
  }
}
