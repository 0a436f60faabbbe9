// Plans view: Work Plan runs, declared budgets and subscription costs

let PLAN_PREVIEW = null;
let PLAN_PANES = [];
let PLAN_RESUME_ID = null;
let PLAN_STARTED_AT = 0;
let PLAN_CLOCK = null;
// The run this view follows: one it started, found active, or chose in its
// history. Builds of the Ruvezidoz view emit the same events; their run ids
// must not become this view's resume id.
let PLAN_FOLLOWED_ID = null;
// Engine work that another process runs on the state home, as the last
// status told it: no run of the history resumes while it lasts.
let PLAN_ELSEWHERE = null;
let PLAN_START_PENDING = false;
// The plan file last previewed: leaving the field after Enter must not reload
// the preview and reset the panes chosen meanwhile.
let PLAN_PREVIEW_PATH = null;

const PLAN_TITLES = {
  queued: 'File', started: 'Plan', skipped: 'Reprise', task_started: 'Tâche', routed: 'Routage',
  pilot_started: 'Pilote', gate: 'Gate', dispatch: 'Injection', settled: 'Agent', timeout: 'Timeout',
  task_finished: 'Verdict', finished: 'Plan', stop: 'Arrêt', error: 'Erreur',
};

function setPlanState(kind, label) {
  setRunBadge('planState', kind, label, 'Plan en cours', 'Exécution multi-étapes');
}

function planError(message) {
  showViewError('planError', message);
}

async function refreshPlan() {
  if (!invoke) return;
  const button = $('planRefresh');
  button.disabled = true;
  try {
    try {
      const panes = await invoke('pilot_panes', {});
      PLAN_PANES = Array.isArray(panes) ? panes : [];
    } catch (e) {
      PLAN_PANES = [];
      planError('tmux : ' + e);
    }
    await loadPlanPreview();
    await loadPlanBudgets();
    await loadSubscriptionStatus(true);
  } finally {
    button.disabled = false;
  }
}

const planFileRefusal = (path) => uiRelativePathRefusal(path, 'le fichier du plan');
const planProjectRefusal = (project) => uiRelativePathRefusal(project, 'le projet');

function clearPlanPreview(text) {
  PLAN_PREVIEW = null;
  const summary = $('planSummary');
  summary.textContent = '';
  summary.classList.remove('show');
  const box = $('planTargets');
  box.textContent = '';
  box.append(emptyLine(text));
}

async function loadPlanPreview() {
  const path = $('planPath').value.trim();
  PLAN_PREVIEW_PATH = path;
  if (!path) {
    clearPlanPreview('Charge un Work Plan valide.');
    return;
  }
  const relative = planFileRefusal(path);
  if (relative) {
    clearPlanPreview('Plan non chargé.');
    planError('Work Plan : ' + relative);
    return;
  }
  if (!invoke) return;
  try {
    const preview = (await invoke('orchestrator_preview', { planPath: path })) || {};
    PLAN_PREVIEW = preview;
    planError('');
    const tasks = Array.isArray(preview.tasks) ? preview.tasks : [];
    const minutes = Number(preview.maxDurationMin) || 0;
    const approval = preview.approvalContractReady ? 'approbation humaine : fichiers + commandes' : 'contrat d\'approbation incomplet';
    const summary = $('planSummary');
    summary.innerHTML = `<b>${esc(preview.mission)}</b><span>${tasks.length} tâche(s) · ${esc(preview.digest)} · ${minutes > 0 ? minutes : '—'} min · ${approval}</span>`;
    summary.classList.add('show');
    if (minutes > 0) $('planTotal').value = String(minutes * 60);
    renderPlanTargets();
  } catch (e) {
    clearPlanPreview('Plan non chargé.');
    planError('Work Plan : ' + e);
  }
}

function planAgents(tasks) {
  const byKey = new Map();
  const need = (name, taskId, fallback) => {
    const key = String(name || '').toLowerCase();
    if (!key) return null;
    if (!byKey.has(key)) byKey.set(key, { agent: String(name), tasks: [], fallback: false, target: '' });
    const entry = byKey.get(key);
    if (!entry.tasks.includes(taskId)) entry.tasks.push(taskId);
    if (fallback) entry.fallback = true;
    return entry;
  };
  for (const t of tasks) {
    const main = need(t.agent, t.id, false);
    if (main && t.target) main.target = String(t.target);
    for (const f of (Array.isArray(t.fallbackAgents) ? t.fallbackAgents : [])) need(f, t.id, true);
  }
  return [...byKey.values()];
}

function paneOptions(agent, selected) {
  const project = $('planProject').value.trim();
  const panes = PLAN_PANES.filter((p) => paneMatchesAgent(agent, p) && pathInUiProject(p.currentPath, project));
  const select = document.createElement('select');
  select.dataset.planAgent = agent;
  select.setAttribute('aria-label', `Panneau tmux de ${agent}`);
  select.append(new Option(panes.length ? `Sélectionner une session ${agent}` : `Aucune session ${agent} dans ce projet`, ''));
  for (const p of panes) select.append(new Option(`${p.label} · ${p.currentCommand} · ${p.state}`, p.target));
  if (selected && panes.some((p) => p.target === selected)) select.value = selected;
  return select;
}

function renderPlanTargets() {
  if (!PLAN_PREVIEW) return;
  const box = $('planTargets');
  box.textContent = '';
  // No pane lies in a relative folder: say why instead of listing none.
  const relative = planProjectRefusal($('planProject').value);
  if (relative) {
    box.append(emptyLine(relative));
    return;
  }
  const tasks = Array.isArray(PLAN_PREVIEW.tasks) ? PLAN_PREVIEW.tasks : [];
  if (!tasks.length) {
    box.append(emptyLine('Aucune tâche.'));
    return;
  }
  for (const a of planAgents(tasks)) {
    const row = document.createElement('div');
    row.className = 'plan-target';
    const left = document.createElement('div');
    left.innerHTML = `<b>${esc(a.agent)}</b><small>${a.fallback ? 'secours autorisé · ' : ''}${esc(a.tasks.join(' · '))}</small>`;
    const right = document.createElement('div');
    if (a.target) right.innerHTML = `<b>${esc(a.target)}</b><small>cible scellée dans le plan</small>`;
    else right.append(paneOptions(a.agent, ''));
    row.append(left, right);
    box.append(row);
  }
}

function planRequest() {
  const targets = [...document.querySelectorAll('#planTargets select[data-plan-agent]')]
    .map((s) => ({ agent: s.dataset.planAgent, target: s.value }));
  return {
    planPath: $('planPath').value.trim(),
    project: $('planProject').value.trim(),
    targets,
    resumeRunId: PLAN_RESUME_ID,
    maxTurns: pilotNum('planTurns', 5),
    totalTimeoutSecs: pilotNum('planTotal', 3600),
    turnTimeoutSecs: pilotNum('planTurnTimeout', 240),
    gateTimeoutSecs: pilotNum('planGateTimeout', 120),
    settleSecs: 8,
  };
}

function validatePlanRequest(r) {
  const relativeFile = planFileRefusal(r.planPath);
  if (relativeFile) return relativeFile;
  if (!PLAN_PREVIEW) return 'Charge un Work Plan valide.';
  if (!PLAN_PREVIEW.approvalContractReady) return 'Le Work Plan doit exiger une approbation humaine pour écrire des fichiers et exécuter des commandes.';
  if (!r.project) return 'Le dossier projet est obligatoire.';
  const relativeProject = planProjectRefusal(r.project);
  if (relativeProject) return relativeProject;
  if (r.targets.some((t) => !t.target)) return 'Associe chaque agent à un panneau tmux.';
  if (r.maxTurns < 1 || r.maxTurns > 20) return 'Les tours doivent être compris entre 1 et 20.';
  if (r.totalTimeoutSecs < 30) return 'La durée totale doit être d\'au moins 30 secondes.';
  if (r.turnTimeoutSecs <= 8) return 'Le timeout d\'un tour doit dépasser 8 secondes.';
  return '';
}

function planTaskCount() {
  return PLAN_PREVIEW && Array.isArray(PLAN_PREVIEW.tasks) ? PLAN_PREVIEW.tasks.length : 0;
}

// A refused resume would be refused again: the next start begins a new run.
const refusedPlanResume = (text) => String(text || '').startsWith('reprise refusée');

// The button says so at once: it is enabled again before the status and the
// history have been read anew.
function dropPlanResume() {
  PLAN_RESUME_ID = null;
  PLAN_FOLLOWED_ID = null;
  updatePlanStartLabel();
}

function setPlanResume(runId) {
  PLAN_RESUME_ID = runId || null;
  updatePlanStartLabel();
}

async function startPlan() {
  const request = planRequest();
  const invalid = validatePlanRequest(request);
  planError(invalid);
  if (invalid) return;
  const resuming = !!request.resumeRunId;
  $('planStart').disabled = true;
  $('planStop').disabled = false;
  $('planLog').textContent = '';
  PLAN_STARTED_AT = nowSecs();
  startPlanClock();
  setPlanState('running', resuming ? 'Reprise' : 'En cours');
  setText('planRunLabel', PLAN_PREVIEW.mission || '');
  addPlanEvent({ kind: 'queued', status: 'running', message: resuming ? 'Reprise demandée' : 'Exécution demandée', completedTasks: 0, totalTasks: planTaskCount() });
  PLAN_FOLLOWED_ID = resuming ? request.resumeRunId : null;
  PLAN_START_PENDING = true;
  try {
    const result = (await invoke('orchestrator_start', { request })) || {};
    if (result.runId) PLAN_FOLLOWED_ID = result.runId;
    if (result.success) {
      setPlanState('green', 'Plan vert');
      PLAN_RESUME_ID = null;
    } else if (resuming && refusedPlanResume(result.reason)) {
      setPlanState('red', 'Suspendu');
      planError('Plan : ' + result.reason);
      addPlanEvent({ kind: 'error', status: 'red', message: String(result.reason), completedTasks: 0, totalTasks: planTaskCount() });
      dropPlanResume();
    } else {
      setPlanState('red', 'Suspendu');
      PLAN_RESUME_ID = result.runId || PLAN_RESUME_ID;
    }
  } catch (e) {
    setPlanState('red', 'Bloqué');
    planError('Plan : ' + e);
    addPlanEvent({ kind: 'error', status: 'red', message: String(e), completedTasks: 0, totalTasks: planTaskCount() });
    if (refusedPlanResume(e)) dropPlanResume();
  } finally {
    PLAN_START_PENDING = false;
  }
  await loadPlanStatus();
  await loadPlanHistory();
  updatePlanStartLabel();
}

async function stopPlan() {
  $('planStop').disabled = true;
  try {
    const runId = await invoke('orchestrator_stop', {});
    addPlanEvent({ kind: 'stop', status: 'red', message: `Arrêt demandé · ${runId}`, completedTasks: 0, totalTasks: planTaskCount() });
  } catch (e) {
    planError('Arrêt : ' + e);
  }
}

function handlePlanEvent(event) {
  const p = event && event.payload;
  if (!p) return;
  if (p.runId) {
    if (PLAN_START_PENDING && !PLAN_FOLLOWED_ID && p.kind === 'started') PLAN_FOLLOWED_ID = p.runId;
    if (p.runId === PLAN_FOLLOWED_ID) {
      if (p.kind === 'finished' && p.status === 'green') setPlanResume(null);
      else if (PLAN_RESUME_ID !== p.runId) setPlanResume(p.runId);
    }
  }
  const done = Number(p.completedTasks) || 0;
  const total = Number(p.totalTasks) || 0;
  setText('planMetricTask', `${done} / ${total}`);
  setText('planMetricActive', p.taskId || '—');
  $('planProgress').style.width = `${total > 0 ? Math.round((done / total) * 100) : 0}%`;
  addPlanEvent(p);
  if (p.kind === 'finished') {
    if (p.status === 'green') setPlanState('green', 'Plan vert');
    else setPlanState('red', 'Suspendu');
  } else if (p.status === 'blocked') {
    setPlanState('red', 'Suspendu');
  } else {
    setPlanState('running', 'En cours');
  }
}

function addPlanEvent(p) {
  const title = (PLAN_TITLES[p.kind] || 'Plan') + (p.taskId ? ` · ${p.taskId}` : '');
  appendLogEntry('planLog', p.status, title, p.message);
}

function startPlanClock() {
  PLAN_CLOCK = startElapsedClock(PLAN_CLOCK, 'planMetricTime', () => PLAN_STARTED_AT);
}

// The view's status. `polled`: the read of the view's follow, which leaves
// the view as it is unless work runs elsewhere or just ended there.
async function loadPlanStatus(polled = false) {
  if (!invoke) return;
  try {
    const st = (await invoke('orchestrator_status', {})) || {};
    const other = st.active ? null : workElsewhere(st, 'plan');
    if (polled && !other && !PLAN_ELSEWHERE) return;
    PLAN_ELSEWHERE = other;
    for (const button of document.querySelectorAll('#planHistory [data-plan-resume]')) offerPlanResume(button);
    if (other) {
      PLAN_STARTED_AT = Number(other.startedAt) || nowSecs();
      showRunElsewhere('plan', other);
      startPlanClock();
    } else if (st.active) {
      if (st.runId) {
        PLAN_FOLLOWED_ID = st.runId;
        setPlanResume(st.runId);
      }
      PLAN_STARTED_AT = Number(st.startedAt) || nowSecs();
      $('planStart').disabled = true;
      $('planStop').disabled = false;
      setPlanState('running', 'En cours');
      setText('planRunLabel', st.runId || '');
      startPlanClock();
    } else {
      $('planStart').disabled = false;
      $('planStop').disabled = true;
      if (PLAN_CLOCK) clearInterval(PLAN_CLOCK);
      PLAN_CLOCK = null;
      if (leaveRunElsewhere('plan', 'Aucun plan actif')) PLAN_STARTED_AT = 0;
      if ($('planState').classList.contains('running')) setPlanState('', 'Prêt');
    }
  } catch (e) {
    if (!polled) planError('État plan : ' + e);
  }
}

function updatePlanStartLabel() {
  setText('planStart', PLAN_RESUME_ID ? '↻ Reprendre' : '▶ Exécuter');
}

// A history run's "Reprendre", off while an engine runs in another process
// (the backend would refuse the resume), its title saying why.
function offerPlanResume(button) {
  button.disabled = !!PLAN_ELSEWHERE;
  button.title = PLAN_ELSEWHERE ? elsewhereLine(PLAN_ELSEWHERE) : '';
}

function loadPlanHistory() {
  return loadReceipts('planHistory', 'orchestrator_history', 'Aucun plan.', (item, r) => {
    const tasks = Array.isArray(r.tasks) ? r.tasks : [];
    const succeeded = tasks.filter((t) => t.status === 'succeeded').length;
    const failed = tasks.find((t) => t.status === 'failed');
    const verdict = r.completed ? 'VERT' : (failed ? failed.id : 'INCOMPLET');
    item.innerHTML = `<b>${esc(r.project)} · ${succeeded}/${tasks.length}</b>`
      + `<span class="${r.completed ? 'ok' : 'ko'}">${esc(verdict)}</span>`
      + `<small>${esc(receiptDate(r.updatedAt))} · ${esc(r.runId)}</small>`;
    if (r.completed) {
      const end = document.createElement('small');
      end.textContent = 'terminé';
      item.append(end);
      return;
    }
    const resume = document.createElement('button');
    resume.className = 'plan-resume';
    resume.dataset.planResume = r.runId;
    resume.textContent = 'Reprendre';
    offerPlanResume(resume);
    resume.addEventListener('click', () => {
      if (PLAN_ELSEWHERE) return;
      PLAN_FOLLOWED_ID = r.runId;
      setPlanResume(r.runId);
      setPlanState('', 'Reprise prête');
      setText('planRunLabel', r.runId);
    });
    item.append(resume);
  });
}

function initPlan() {
  $('planRefresh').addEventListener('click', refreshPlan);
  $('planPath').addEventListener('change', () => {
    if ($('planPath').value.trim() !== PLAN_PREVIEW_PATH) loadPlanPreview();
  });
  $('planPath').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); loadPlanPreview(); }
  });
  $('planProject').addEventListener('input', () => { if (PLAN_PREVIEW) renderPlanTargets(); });
  $('planStart').addEventListener('click', startPlan);
  $('planStop').addEventListener('click', stopPlan);
  if (listen) listen('orchestrator:event', handlePlanEvent);
}

// ---------- Plans view: declared budgets and subscription costs ----------

let SUBSCRIPTION_STATUS = null;
let SUBSCRIPTION_BY_AGENT = {};

function cloudAgents() {
  return ROSTER.filter((e) => e.kind === 'Cloud');
}

async function loadPlanBudgets() {
  if (!invoke) return;
  const box = $('planBudgets');
  try {
    const rows = await invoke('budget_list', {});
    const byAgent = new Map((Array.isArray(rows) ? rows : []).map((r) => [r.agent, r]));
    box.textContent = '';
    const agents = cloudAgents();
    if (!agents.length) {
      box.append(emptyLine('Aucun agent cloud.'));
      return;
    }
    for (const a of agents) {
      const r = byAgent.get(a.id) || {};
      const row = document.createElement('div');
      row.className = 'plan-budget';
      row.dataset.budgetRow = a.id;
      const total = r.total === null || r.total === undefined ? '' : String(r.total);
      const spent = r.spent === null || r.spent === undefined ? '0' : String(r.spent);
      row.innerHTML = `<b>${esc(a.id)}</b>`
        + `<label>Plafond déclaré<input type="number" min="1" data-budget-total value="${esc(total)}"></label>`
        + `<label>Consommé déclaré<input type="number" min="0" data-budget-spent value="${esc(spent)}"></label>`
        + '<button class="pilot-btn" data-budget-save>Enregistrer</button>';
      row.querySelector('[data-budget-save]').addEventListener('click', () => savePlanBudget(row));
      box.append(row);
    }
  } catch (e) {
    box.textContent = '';
    box.append(emptyLine('Budgets : ' + e));
  }
}

async function savePlanBudget(row) {
  const total = parseInt(row.querySelector('[data-budget-total]').value, 10);
  let spent = parseInt(row.querySelector('[data-budget-spent]').value, 10);
  if (!Number.isFinite(spent)) spent = 0;
  if (!Number.isFinite(total) || total < 1 || spent < 0) {
    planError('Budget déclaré invalide.');
    return;
  }
  const button = row.querySelector('[data-budget-save]');
  button.disabled = true;
  try {
    await invoke('budget_set_declared', { agent: row.dataset.budgetRow, total, spent });
    planError('');
    await loadPlanBudgets();
  } catch (e) {
    planError('Budget : ' + e);
    button.disabled = false;
  }
}

function moneyMinor(minor) {
  const n = Math.trunc(Number(minor) || 0);
  const sign = n < 0 ? '-' : '';
  const a = Math.abs(n);
  return `${sign}${Math.floor(a / 100)}.${String(a % 100).padStart(2, '0')}`;
}

function knownCost(row) {
  return !!row && row.minMinor !== null && row.minMinor !== undefined
    && row.maxMinor !== null && row.maxMinor !== undefined && !!row.currency;
}

function moneyRange(min, max) {
  return min === max ? moneyMinor(min) : `${moneyMinor(min)}–${moneyMinor(max)}`;
}

function subscriptionCostLabel(row) {
  if (!knownCost(row)) return 'coût inconnu';
  const source = row.costStatus === 'user_declared' ? ' confirmé' : ' catalogue';
  return `${moneyRange(row.minMinor, row.maxMinor)} ${row.currency}/mois${source}`;
}

function subscriptionSummary(rows) {
  let unknown = 0;
  const sums = new Map();
  for (const r of rows) {
    if (!knownCost(r)) { unknown += 1; continue; }
    const s = sums.get(r.currency) || { min: 0, max: 0 };
    s.min += Number(r.minMinor);
    s.max += Number(r.maxMinor);
    sums.set(r.currency, s);
  }
  const parts = [...sums].map(([currency, s]) => `${moneyRange(s.min, s.max)} ${currency}/mois`);
  if (unknown) parts.push(`${unknown} coût(s) inconnu(s)`);
  return parts.length ? parts.join(' + ') : 'Aucun coût prouvé';
}

function subscriptionRow(agent) {
  return SUBSCRIPTION_BY_AGENT[agent] || {
    agent, planId: null, planSource: 'not_exposed', costStatus: 'unknown', minMinor: null, maxMinor: null, currency: null, detail: 'coût non détecté',
  };
}

async function loadSubscriptionStatus(refresh = false) {
  if (!invoke) return;
  try {
    const status = (await invoke('subscription_status', { refresh: !!refresh })) || {};
    SUBSCRIPTION_STATUS = status;
    SUBSCRIPTION_BY_AGENT = {};
    for (const r of (Array.isArray(status.rows) ? status.rows : [])) SUBSCRIPTION_BY_AGENT[r.agent] = r;
    renderPlanCosts();
    renderOrchAgents();
  } catch (e) {
    const box = $('planCosts');
    if (box) {
      box.textContent = '';
      box.append(emptyLine('Forfaits : ' + boundedUiError(e)));
    }
  }
}

const PLAN_COST_FIELDS = ['[data-cost-plan]', '[data-cost-amount]', '[data-cost-currency]'];

function newPlanCostRow(agent) {
  const row = document.createElement('div');
  row.className = 'plan-cost';
  row.dataset.costRow = agent;
  row.innerHTML = '<div class="plan-cost-agent"><b></b><small></small></div>'
    + '<label>Palier exact<input type="text" data-cost-plan placeholder="ex. max-20x"></label>'
    + '<label>Montant / mois<input type="text" inputmode="decimal" data-cost-amount></label>'
    + '<label>Devise<input type="text" maxlength="3" data-cost-currency></label>'
    + '<div class="plan-cost-actions"><button class="pilot-btn" data-cost-save>✓</button><button class="pilot-btn" data-cost-clear title="Retirer le montant confirmé">×</button></div>';
  // A field the user typed in is theirs until a save or a clear of its row.
  for (const sel of PLAN_COST_FIELDS) row.querySelector(sel).addEventListener('input', (e) => { e.target.dataset.edited = '1'; });
  row.querySelector('[data-cost-save]').addEventListener('click', () => saveSubscriptionCost(row));
  row.querySelector('[data-cost-clear]').addEventListener('click', () => clearSubscriptionCost(row));
  return row;
}

function fillPlanCostRow(row, r) {
  const declared = r.costStatus === 'user_declared';
  const hasMin = r.minMinor !== null && r.minMinor !== undefined;
  const head = row.querySelector('.plan-cost-agent');
  head.title = r.detail || '';
  head.querySelector('b').textContent = r.agent;
  head.querySelector('small').textContent = `${r.planId || 'plan non exposé'} · ${r.planSource}`;
  const stored = {
    '[data-cost-plan]': r.planId || '',
    '[data-cost-amount]': declared && knownCost(r) ? moneyMinor(r.minMinor) : '',
    '[data-cost-currency]': r.currency || 'EUR',
  };
  for (const sel of PLAN_COST_FIELDS) {
    const input = row.querySelector(sel);
    if (!input.dataset.edited) input.value = stored[sel];
  }
  row.querySelector('[data-cost-amount]').placeholder = hasMin ? subscriptionCostLabel(r) : 'Montant réel';
  row.querySelector('[data-cost-clear]').disabled = !declared;
}

function forgetPlanCostEdits(row) {
  for (const sel of PLAN_COST_FIELDS) delete row.querySelector(sel).dataset.edited;
}

// Rows are updated in place, never rebuilt: a status answer (a probe, a
// reload) keeps what the user is typing and where the focus is.
function renderPlanCosts() {
  const box = $('planCosts');
  if (!box) return;
  const rows = cloudAgents().map((a) => subscriptionRow(a.id));
  const wanted = new Set(rows.map((r) => r.agent));
  // Everything but the rows still wanted goes: the summary, an error line.
  for (const child of [...box.children]) {
    if (!child.classList.contains('plan-cost') || !wanted.has(child.dataset.costRow)) child.remove();
  }
  const existing = new Map([...box.children].map((el) => [el.dataset.costRow, el]));
  let at = null;
  for (const r of rows) {
    const row = existing.get(r.agent) || newPlanCostRow(r.agent);
    fillPlanCostRow(row, r);
    const next = at ? at.nextElementSibling : box.firstElementChild;
    if (row !== next) box.insertBefore(row, next);
    at = row;
  }
  const summary = document.createElement('div');
  summary.className = 'plan-cost-summary';
  const date = SUBSCRIPTION_STATUS && SUBSCRIPTION_STATUS.catalogEffectiveDate;
  summary.innerHTML = `<b>Sous-total prouvé :</b> ${esc(subscriptionSummary(rows))} · catalogue ${esc(date || 'non daté')}`;
  box.append(summary);
}

async function saveSubscriptionCost(row) {
  const amountText = row.querySelector('[data-cost-amount]').value.trim().replace(',', '.');
  const amount = amountText === '' ? NaN : Number(amountText);
  const currency = row.querySelector('[data-cost-currency]').value.trim().toUpperCase();
  const plan = row.querySelector('[data-cost-plan]').value.trim();
  if (!Number.isFinite(amount) || amount <= 0 || !/^[A-Z]{3}$/.test(currency)) {
    planError('Coût mensuel ou devise invalide.');
    return;
  }
  const button = row.querySelector('[data-cost-save]');
  button.disabled = true;
  try {
    await invoke('subscription_set_declared', {
      agent: row.dataset.costRow, planId: plan || null, monthlyMinor: Math.round(amount * 100), currency,
    });
    planError('');
    forgetPlanCostEdits(row);
    button.disabled = false;
    await loadSubscriptionStatus(false);
  } catch (e) {
    planError('Forfait : ' + boundedUiError(e));
    button.disabled = false;
  }
}

async function clearSubscriptionCost(row) {
  const button = row.querySelector('[data-cost-clear]');
  button.disabled = true;
  try {
    await invoke('subscription_clear_declared', { agent: row.dataset.costRow });
    planError('');
    forgetPlanCostEdits(row);
    await loadSubscriptionStatus(false);
  } catch (e) {
    planError('Forfait : ' + boundedUiError(e));
    button.disabled = false;
  }
}
