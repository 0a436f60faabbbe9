// Corvane's page API, injected by the desktop shell before the page's own
// scripts run. The page reaches the native side only through it:
//   window.__CORVANE__.invoke(command, args)  -> Promise of the JSON result,
//                                                rejected with the error text
//   window.__CORVANE__.listen(event, handler) -> Promise of an unlisten function;
//                                                handler receives {event, payload}
(function () {
  'use strict';
  if (window.__CORVANE__) return;

  var listeners = new Map();

  function deliver(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers).forEach(function (handler) {
      try {
        handler({ event: event, payload: payload });
      } catch (err) {
        setTimeout(function () { throw err; });
      }
    });
  }

  // Both transports answer with the same text: {"ok": value} or {"err": text}.
  function settle(text) {
    var answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
    throw answer.err;
  }

  function body(command, args) {
    return JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
  }

  var native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  var send;
  var ready;

  if (native) {
    // The desktop window: invokes are script messages answered with a reply;
    // events arrive through __CORVANE_EVENT__, called by the window.
    send = function (command, args) {
      return native.postMessage(body(command, args)).then(settle);
    };
    Object.defineProperty(window, '__CORVANE_EVENT__', {
      value: function (message) { deliver(message.event, message.payload); },
    });
    ready = Promise.resolve();
  } else {
    // The loopback server: this script is served under the launch's secret
    // path, and so are the invoke and event endpoints beside it.
    var base = new URL('./', document.currentScript.src);
    send = function (command, args) {
      return fetch(new URL('invoke', base), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: body(command, args),
        cache: 'no-store',
        credentials: 'omit',
      }).then(function (response) {
        if (!response.ok) throw 'serveur Corvane : HTTP ' + response.status;
        return response.text();
      }).then(settle);
    };
    var stream = new EventSource(new URL('events', base));
    ready = new Promise(function (resolve) {
      if (stream.readyState === EventSource.OPEN) resolve();
      stream.addEventListener('open', function () { resolve(); });
      // A stream that cannot open at all must not hold the page's listeners.
      stream.addEventListener('error', function () {
        if (stream.readyState === EventSource.CLOSED) resolve();
      });
    });
    stream.addEventListener('message', function (e) {
      var message;
      try { message = JSON.parse(e.data); } catch (err) { return; }
      deliver(message.event, message.payload);
    });
  }

  Object.defineProperty(window, '__CORVANE__', {
    value: Object.freeze({
      invoke: function (command, args) {
        try {
          return send(command, args).catch(function (err) {
            throw typeof err === 'string' ? err : String(err && err.message || err);
          });
        } catch (err) {
          return Promise.reject(String(err && err.message || err));
        }
      },
      listen: function (event, handler) {
        if (typeof handler !== 'function') return Promise.reject('listen : gestionnaire attendu');
        var name = String(event);
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(handler);
        return ready.then(function () {
          return function unlisten() {
            var handlers = listeners.get(name);
            if (handlers) handlers.delete(handler);
          };
        });
      },
    }),
  });
})();
