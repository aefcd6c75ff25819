/*
 * Builds the JavaScript that gives a page `invoke`, `listen` and `receiveEvent`. `bridge_script`
 * copies the template and puts the run's key into it; the rest happens in the page. There,
 * `invoke` and `listen` both go through `send`, which numbers a message, posts it and settles a
 * promise from the shell's reply. Events come the other way: the shell's `event_script` calls
 * `receiveEvent`, which finds the callbacks by event name in `listeners`.
 */
#include "bridge_script.hpp"

namespace tolvek::app {

namespace {

// The script does nothing in a sub-frame, without the message handler, or when the bridge object
// already exists. Arguments that stringify to nothing, such as a function, leave `args` out, and
// the shell then takes an empty object. `listen` files its callback under the id the shell
// returns, so it must wait for that reply. Unlistening deletes the callback before telling the
// shell, which makes a second call a no-op. `receiveEvent` walks a copy of the callbacks, so one
// that unlistens midway does not disturb the round.
constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvek;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__TOLVEK_BRIDGE__')) return;
  // Everything the bridge calls is taken here, before any page script runs;
  // page code replacing these later changes nothing for the bridge.
  const post = channel.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const toText = String;
  const PromiseOf = Promise;
  const then = Promise.prototype.then;
  const key = '@KEY@';
  const listeners = new Map();
  let next = 1;

  // The message text, written out by hand: the key is hexadecimal and the id
  // a number, so neither needs quoting, and nothing the page could have
  // replaced (toJSON, JSON.stringify) ever sees an object holding the key.
  // The command name is a string primitive, which JSON.stringify quotes
  // without calling anything; only the page's own arguments reach their
  // toJSON hooks.
  function message(id, cmd, args) {
    let text = '{"key":"' + key + '","id":' + id + ',"cmd":' + stringify(toText(cmd));
    const argsText = args === undefined || args === null ? '{}' : stringify(args);
    if (typeof argsText === 'string') text += ',"args":' + argsText;
    return text + '}';
  }

  function errorText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return toText(error);
  }

  // The shell answers every message through the script message's own reply:
  // the JSON text of the result, or the error text as a rejection.
  function send(cmd, args) {
    return new PromiseOf((resolve, reject) => {
      let answer;
      try {
        answer = apply(post, channel, [message(next++, cmd, args)]);
      } catch (error) {
        reject(toText(error));
        return;
      }
      apply(then, answer, [
        (text) => {
          if (typeof text !== 'string') {
            reject('the shell sent a malformed reply');
            return;
          }
          let value;
          try {
            value = parse(text);
          } catch (error) {
            reject('the shell sent a malformed reply');
            return;
          }
          resolve(value);
        },
        (error) => reject(errorText(error)),
      ]);
    });
  }

  function invoke(cmd, args) {
    return send(cmd, args);
  }

  async function listen(event, callback) {
    if (typeof callback !== 'function') throw 'listen needs a callback';
    const name = toText(event);
    const id = await send('platform:event.listen', { event: name });
    let forEvent = listeners.get(name);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(name, forEvent);
    }
    forEvent.set(id, callback);
    return async () => {
      const current = listeners.get(name);
      if (!current || !current.delete(id)) return;
      await send('platform:event.unlisten', { event: name, id });
    };
  }

  function receiveEvent(event, text) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    let payload;
    try {
      payload = parse(text);
    } catch (error) {
      return;
    }
    for (const callback of Array.from(forEvent.values())) {
      try {
        callback(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const bridge = Object.freeze({ invoke, listen, receiveEvent });
  Object.defineProperty(window, '__TOLVEK_BRIDGE__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

// The key has to equal `Setup::key`, or `on_message` refuses the page's calls.
std::string bridge_script(std::string_view key) {
    std::string script(script_template);
    constexpr std::string_view marker = "@KEY@";
    // The key is hexadecimal and needs no escaping inside the quotes; any
    // other text would be a fault of the caller and leaves the key empty, so
    // no message of that page is ever accepted.
    bool hex = !key.empty();
    // Upper-case digits fail too: `0a` passes and `0A` does not.
    for (char c : key) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // Replaces the first marker found, so `@KEY@` must not appear earlier in the template; without
    // a marker, `replace` would throw.
    script.replace(script.find(marker), marker.size(), hex ? key : std::string_view{});
    return script;
}

}  // namespace tolvek::app
