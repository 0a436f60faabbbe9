// `corvane invoke` on a temporary state home answers the screen-state, bus,
// session and budget commands exactly as the page receives them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invokeCli, removeHome, tempHome } from './page_support.mjs';

describe('corvane invoke', () => {
  let home;
  before(() => { home = tempHome(); });
  after(() => removeHome(home));

  const ok = (command, args) => {
    const r = invokeCli(home, command, args);
    assert.equal(r.status, 0, `${command}: ${JSON.stringify(r.answer)} ${r.stderr}`);
    return r.answer;
  };
  const fails = (command, args) => {
    const r = invokeCli(home, command, args);
    assert.equal(r.status, 1, `${command}: ${JSON.stringify(r.answer)}`);
    return r.answer;
  };

  test('screen state: default, save, interrupted after a restart', () => {
    assert.deepEqual(ok('orch_ui_state_load'), {
      schema: 'corvane-orch-ui-state-v1', projectId: '', task: '', selectedAgents: [], status: 'idle', updatedAt: 0, lastEvent: null,
    });
    const saved = ok('orch_ui_state_save', { state: {
      schema: 'x', projectId: 'vudizuz-corvane', task: 'Objectif', selectedAgents: ['qwen', 'fable', 'cuda'],
      status: 'running', updatedAt: 1733000000, lastEvent: null, extra: 1,
    } });
    assert.deepEqual(saved, {
      schema: 'corvane-orch-ui-state-v1', projectId: 'vudizuz-corvane', task: 'Objectif', selectedAgents: ['fable', 'qwen'],
      status: 'running', updatedAt: 1733000000, lastEvent: null,
    });
    // Each invoke is a new process: the mission saved as running did not survive it.
    const loaded = ok('orch_ui_state_load');
    assert.equal(loaded.status, 'interrupted');
    assert.deepEqual(Object.keys(loaded), ['schema', 'projectId', 'task', 'selectedAgents', 'status', 'updatedAt', 'lastEvent']);
    assert.deepEqual(Object.keys(loaded.lastEvent), ['timestamp', 'level', 'code', 'message']);
    assert.equal(loaded.lastEvent.code, 'interrupted_on_restart');
    const file = JSON.parse(fs.readFileSync(path.join(home, 'orchestra', 'ui-state.json'), 'utf8'));
    assert.equal(file.status, 'interrupted');
    assert.equal(fails('orch_ui_state_save', { state: { schema: '', projectId: '', task: '', selectedAgents: [], status: 'idle' } }),
      'invalid args `state` for command `orch_ui_state_save`: missing field `updatedAt`');
  });

  test('budgets: declaration refusals and the listed table', () => {
    assert.equal(ok('budget_set_declared', { agent: ' Codex ', total: 1000000000, spent: 5 }), null);
    assert.equal(fails('budget_set_declared', { agent: 'codex', total: 1000000001, spent: 0 }), 'plafond déclaré invalide');
    assert.equal(fails('budget_set_declared', { agent: 'qwen', total: 10, spent: 0 }), "un agent local n'a pas besoin de quota déclaré");
    assert.equal(fails('budget_set_declared', { agent: 'cuda', total: 0, spent: 0 }), "un agent local n'a pas besoin de quota déclaré");
    assert.equal(fails('budget_set_declared', { agent: 'zorg', total: 10, spent: 0 }), 'agent inconnu');
    assert.equal(fails('budget_set_declared', { agent: 'codex', spent: 0 }),
      'invalid args `total` for command `budget_set_declared`: command budget_set_declared missing required key total');
    assert.deepEqual(ok('budget_list'), [{ agent: 'codex', total: 1000000000, spent: 5, remaining: 999999995 }]);
  });

  test('dispatch, bus flows and sessions', () => {
    assert.equal(fails('dispatch_task', { task: '   ', agents: [] }), 'tâche vide');
    assert.equal(fails('dispatch_task', { task: 'x', agents: [] }), 'aucune IA sélectionnée');
    assert.equal(fails('dispatch_task', { task: 'x', agents: ['../../vault/evil'] }),
      "nom d'agent invalide : lettres, chiffres, « - » et « _ » seulement");
    assert.equal(ok('dispatch_task', { task: 'Revue du plan', agents: ['fable', 'codex'] }), null);
    const flows = ok('bus_flows');
    assert.equal(flows.length, 2);
    assert.deepEqual(Object.keys(flows[0]), ['from', 'to', 'ts', 'subject', 'chars', 'body']);
    assert.deepEqual(flows.map((f) => f.to).sort(), ['codex', 'fable']);
    assert.ok(flows.every((f) => f.from === 'chef' && f.subject === flows[0].subject && /^mission#m[0-9a-f]+$/.test(f.subject)));
    assert.ok(flows[0].ts < flows[1].ts);
    assert.ok(flows.find((f) => f.to === 'fable').body.includes('CORVANE_ME=fable corvane send chef'));
    assert.ok(!fs.readdirSync(path.join(home, 'vault')).length, 'nothing escaped the bus folder');

    fs.mkdirSync(path.join(home, 'agents'), { recursive: true });
    const now = Math.floor(Date.now() / 1000);
    fs.writeFileSync(path.join(home, 'agents', 'w1.session'), `model=qwen2.5:latest\nproject=p\nlast_seen=${now}\n`);
    fs.writeFileSync(path.join(home, 'agents', 'w2.session'), `model=m\nproject=q\nlast_seen=${now - 3600}\n`);
    assert.deepEqual(ok('sessions'), [
      { id: 'w1', model: 'qwen2.5:latest', project: 'p', online: true },
      { id: 'w2', model: 'm', project: 'q', online: false },
    ]);
  });
});
