// The sign's own page: what the panel shows, and forms that send text, pictures, layouts and
// settings to the sign's HTTP interface. Everything comes from the sign itself.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const DITHERS = ['auto', 'refined', 'fs', 'atkinson', 'ordered', 'threshold'];
  let seen = '';
  let previewUrl = null;
  let valuesKeys = '';

  for (const select of document.querySelectorAll('select.dithers')) {
    for (const name of DITHERS) select.add(new Option(name, name));
  }

  function say(text, bad) {
    const box = $('error');
    box.textContent = text || '';
    box.hidden = !text;
    box.classList.toggle('ok', !bad);
  }

  async function call(path, body) {
    const response = await fetch(path, {method: 'POST', body, credentials: 'same-origin'});
    if (response.status === 401) {
      $('login').hidden = false;
      throw new Error('this sign asks for its token');
    }
    if (!response.ok) {
      let reason = response.status + ' ' + response.statusText;
      try {
        reason = (await response.json()).error || reason;
      } catch (e) { /* not JSON */ }
      throw new Error(reason);
    }
    return response;
  }

  // The fields of a form that are set, as the sign's option names.
  function options(form, into) {
    for (const field of form.querySelectorAll('fieldset [name]')) {
      if (field.value !== '') into.append(field.name, field.value);
    }
    return into;
  }

  function body(kind) {
    const data = new FormData();
    if (kind === 'text') {
      data.append('text', $('text').value);
      options($('text-form'), data);
    } else if (kind === 'image') {
      const file = $('file').files[0];
      if (!file) throw new Error('choose a picture first');
      data.append('file', file);
      options($('picture-form'), data);
    } else {
      data.append('layout', $('layout-doc').value);
      for (const field of $('values').querySelectorAll('input')) {
        data.append('set.' + field.name, field.value);
      }
    }
    return data;
  }

  async function preview(kind) {
    try {
      const data = body(kind);
      data.append('kind', kind);
      const response = await call('/preview', data);
      const blob = await response.blob();
      if (previewUrl) URL.revokeObjectURL(previewUrl);
      previewUrl = URL.createObjectURL(blob);
      const image = $('preview');
      image.src = previewUrl;
      image.hidden = false;
      $('preview-note').textContent = 'Preview of the ' + kind + ', not shown on the panel yet.';
      say('');
    } catch (e) {
      say(e.message, true);
    }
  }

  async function send(path, data, done) {
    try {
      await call(path, data);
      say(done, false);
      setTimeout(poll, 300);
    } catch (e) {
      say(e.message, true);
    }
  }

  for (const button of document.querySelectorAll('[data-preview]')) {
    button.addEventListener('click', () => preview(button.dataset.preview));
  }
  $('text-form').addEventListener('submit', (event) => {
    event.preventDefault();
    send('/text', body('text'), 'Text sent.');
  });
  $('picture-form').addEventListener('submit', (event) => {
    event.preventDefault();
    try {
      send('/image', body('image'), 'Picture sent.');
    } catch (e) {
      say(e.message, true);
    }
  });
  $('layout-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const values = {};
    for (const field of $('values').querySelectorAll('input')) values[field.name] = field.value;
    const data = new FormData();
    data.append('layout', $('layout-doc').value);
    for (const key of Object.keys(values)) data.append('set.' + key, values[key]);
    send('/layout', data, 'Layout sent.');
  });
  $('settings-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const settings = {};
    for (const field of $('settings-form').querySelectorAll('select')) {
      if (field.value !== '') settings[field.name] = field.value;
    }
    send('/options', JSON.stringify(settings), 'Settings applied.');
  });
  $('clear').addEventListener('click', () => send('/clear', new FormData(), 'Clearing.'));
  $('login-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const data = new FormData();
    data.append('token', $('token').value);
    try {
      await call('/login', data);
      $('token').value = '';
      $('login').hidden = true;
      say('Signed in.', false);
      poll();
    } catch (e) {
      say(e.message, true);
    }
  });

  // One input per value the layout waits for, kept as the user typed them between polls.
  function showValues(values, lacking) {
    const keys = Object.keys(values || {}).concat(lacking || []).sort();
    const joined = keys.join('\n');
    if (joined === valuesKeys) return;
    valuesKeys = joined;
    const box = $('values');
    box.textContent = '';
    for (const key of keys) {
      const label = document.createElement('label');
      label.textContent = key + ' ';
      const input = document.createElement('input');
      input.name = key;
      input.value = values && key in values ? values[key] : '';
      label.append(input);
      box.append(label);
    }
  }

  function fact(list, name, value) {
    const term = document.createElement('dt');
    term.textContent = name;
    const detail = document.createElement('dd');
    detail.textContent = value === null || value === undefined ? '–' : String(value);
    list.append(term, detail);
  }

  async function poll() {
    let status;
    try {
      const response = await fetch('/status', {credentials: 'same-origin', cache: 'no-store'});
      if (response.status === 401) {
        $('login').hidden = false;
        $('state').textContent = 'Signed out';
        return;
      }
      status = await response.json();
    } catch (e) {
      $('state').textContent = 'The sign does not answer';
      return;
    }
    document.title = status.name + ' – sign';
    $('title').textContent = status.name;
    $('state').textContent = status.state === 'refreshing' ? 'Refreshing…' :
        status.state === 'failed' ? 'The panel failed' : 'Idle';
    const list = $('facts');
    list.textContent = '';
    fact(list, 'Updated', status.updated);
    fact(list, 'Refresh', status.refresh);
    fact(list, 'Refreshes', status.refreshes);
    if (status.lacks && status.lacks.length) fact(list, 'Lacks', status.lacks.join(', '));
    if (status.error) say(status.error.reason + ' (' + status.error.source + ')', true);
    if (status.options) {
      for (const field of $('settings-form').querySelectorAll('select')) {
        if (document.activeElement !== field && status.options[field.name] !== undefined) {
          field.value = status.options[field.name];
        }
      }
    }
    if (!$('values').contains(document.activeElement)) showValues(status.values, status.lacks);
    const now = status.state + ' ' + status.refreshes + ' ' + status.updated;
    if (now !== seen && status.state !== 'refreshing') {
      seen = now;
      $('frame').src = '/frame.png?n=' + encodeURIComponent(status.refreshes);
    }
  }

  // The layout as the sign has it, to edit; its preview follows the edits.
  fetch('/layout.json', {credentials: 'same-origin', cache: 'no-store'}).then(async (response) => {
    if (response.ok && $('layout-doc').value === '') $('layout-doc').value = await response.text();
  }).catch(() => {});
  let typing = null;
  $('layout-form').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      if ($('layout-doc').value.trim() !== '') preview('layout');
    }, 600);
  });

  poll();
  setInterval(poll, 2000);
})();
