#include "bridge_script.hpp"

namespace tolvek::app {

namespace {

constexpr std::string_view script_template = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tolvek;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__TOLVEK__')) return;
  const post = channel.postMessage;
  const apply = Reflect.apply;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = '@KEY@';
  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  function send(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      let text;
      try {
        text = stringify({ key, id, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve, reject });
      apply(post, channel, [text]);
    });
  }

  function invoke(cmd, args) {
    return send(cmd, args);
  }

  async function listen(event, callback) {
    if (typeof callback !== 'function') throw 'listen needs a callback';
    const name = String(event);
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

  function receive(id, ok, text) {
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (!ok) {
      entry.reject(text);
      return;
    }
    let value;
    try {
      value = parse(text);
    } catch (error) {
      entry.reject('the shell sent a malformed reply');
      return;
    }
    entry.resolve(value);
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

  const bridge = Object.freeze({ invoke, listen, receive, receiveEvent });
  Object.defineProperty(window, '__TOLVEK__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view key) {
    std::string script(script_template);
    constexpr std::string_view marker = "@KEY@";
    // The key is hexadecimal and needs no escaping inside the quotes; any
    // other text would be a fault of the caller and leaves the key empty, so
    // no message of that page is ever accepted.
    bool hex = !key.empty();
    for (char c : key) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    script.replace(script.find(marker), marker.size(), hex ? key : std::string_view{});
    return script;
}

}  // namespace tolvek::app
