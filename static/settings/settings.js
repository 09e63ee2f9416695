// Shared helpers of the settings pages: JSON requests, the status line and a small
// record editor for lists of objects.
(function () {
  "use strict";

  function status(text, isError) {
    var el = document.getElementById("status");
    if (!el) return;
    el.textContent = text;
    el.className = "status " + (isError ? "error" : "ok");
  }

  function request(method, url, body) {
    var opts = { method: method, headers: { "Accept": "application/json" } };
    if (body !== undefined) {
      opts.headers["Content-Type"] = "application/json";
      opts.body = JSON.stringify(body);
    }
    return fetch(url, opts).then(function (r) {
      return r.text().then(function (t) {
        var data = null;
        try { data = t ? JSON.parse(t) : null; } catch (e) { data = null; }
        if (!r.ok) {
          var msg = (data && data.error) ? data.error : ("HTTP " + r.status);
          throw new Error(msg);
        }
        return data;
      });
    });
  }

  function getJSON(url) { return request("GET", url); }

  // Saves `body`, reports the outcome and hands the reply to `done`.
  function save(url, body, done) {
    status("Saving...");
    return request("POST", url, body).then(function (reply) {
      status("Saved.");
      if (done) done(reply);
      return reply;
    }).catch(function (e) { status("Not saved: " + e.message, true); });
  }

  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === "text") e.textContent = attrs[k];
      else if (k === "checked") e.checked = !!attrs[k];
      else e.setAttribute(k, attrs[k]);
    });
    (children || []).forEach(function (c) { e.appendChild(c); });
    return e;
  }

  function getPath(obj, path) {
    return path.split(".").reduce(function (o, k) { return (o && typeof o === "object") ? o[k] : undefined; }, obj);
  }
  function setPath(obj, path, value) {
    var keys = path.split("."), o = obj;
    for (var i = 0; i < keys.length - 1; i++) {
      if (!o[keys[i]] || typeof o[keys[i]] !== "object") o[keys[i]] = {};
      o = o[keys[i]];
    }
    o[keys[keys.length - 1]] = value;
  }

  // One input per field: {key: "connection.ip", label, type: text|number|checkbox|select|password, options}.
  function fieldInput(field, value) {
    var input;
    if (field.type === "select") {
      input = el("select", {}, field.options.map(function (o) {
        var opt = el("option", { value: o, text: o });
        if (String(value) === o) opt.selected = true;
        return opt;
      }));
    } else if (field.type === "checkbox") {
      input = el("input", { type: "checkbox", checked: !!value });
    } else {
      input = el("input", { type: field.type || "text" });
      if (field.type === "number") input.step = "any";
      input.value = (value === null || value === undefined) ? "" : String(value);
    }
    input.dataset.key = field.key;
    input.dataset.kind = field.type || "text";
    return el("label", { text: field.label + " " }, [input]);
  }

  // Renders records into `container`; each keeps the original object so keys without a
  // field (ids) travel back unchanged.
  function renderRecords(container, records, fields, titleOf, onChange) {
    container.innerHTML = "";
    records.forEach(function (rec, i) {
      var box = el("div", { "class": "record" });
      box._record = rec;
      box.appendChild(el("h3", { text: titleOf(rec, i) }));
      fields.forEach(function (f) { box.appendChild(fieldInput(f, getPath(rec, f.key))); });
      var remove = el("button", { type: "button", text: "Remove" });
      remove.addEventListener("click", function () { box.remove(); if (onChange) onChange(); });
      box.appendChild(remove);
      box.addEventListener("change", function () { if (onChange) onChange(); });
      container.appendChild(box);
    });
  }

  function readRecords(container) {
    return Array.prototype.map.call(container.querySelectorAll(".record"), function (box) {
      var rec = JSON.parse(JSON.stringify(box._record || {}));
      box.querySelectorAll("[data-key]").forEach(function (input) {
        var v;
        if (input.dataset.kind === "checkbox") v = input.checked;
        else if (input.dataset.kind === "number") v = input.value === "" ? null : Number(input.value);
        else v = input.value;
        setPath(rec, input.dataset.key, v);
      });
      return rec;
    });
  }

  function fillSelect(select, values, current) {
    select.innerHTML = "";
    values.forEach(function (v) {
      var opt = el("option", { value: v[0], text: v[1] });
      if (v[0] === current) opt.selected = true;
      select.appendChild(opt);
    });
  }

  window.TavolinSettings = {
    status: status, getJSON: getJSON, save: save, el: el,
    renderRecords: renderRecords, readRecords: readRecords, fillSelect: fillSelect
  };
})();
