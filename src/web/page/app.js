// The zone table: fetched from /zones.json every few seconds, sorted and
// filtered here. Every text from the server goes into the page with
// textContent, so a zone name is always shown as the characters it has.
'use strict';
(function () {
  var refreshMs = 5000;
  var zones = [], generated = 0, fetchedAt = 0;
  var sortKey = 'players', sortDir = -1;
  var tbody, filter, status, empty, serverInfo;

  // Seconds left, from the server's own clock at the time of the fetch.
  function secondsLeft(z) {
    return z.expires - generated - Math.floor((Date.now() - fetchedAt) / 1000);
  }

  function formatLeft(s) {
    if (s <= 0) return 'expiring';
    var m = Math.floor(s / 60), r = s % 60;
    return m + ':' + (r < 10 ? '0' : '') + r;
  }

  function addressKey(z) {
    var p = z.address.split('.').map(Number);
    return ((p[0] * 256 + p[1]) * 256 + p[2]) * 256 + p[3] + z.port / 65536;
  }

  function compare(a, b) {
    var x, y;
    switch (sortKey) {
      case 'players': x = a.players; y = b.players; break;
      case 'left': x = a.expires; y = b.expires; break;
      case 'address': x = addressKey(a); y = addressKey(b); break;
      default:
        return sortDir * String(a[sortKey]).localeCompare(String(b[sortKey]));
    }
    return sortDir * (x < y ? -1 : x > y ? 1 : 0);
  }

  function cell(tr, text, cls, label) {
    var td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    td.dataset.label = label;
    tr.appendChild(td);
    return td;
  }

  function render() {
    var words = filter.value.trim().toLowerCase();
    var shown = zones.filter(function (z) {
      if (!words) return true;
      var hay = (z.name + ' ' + z.address + ':' + z.port + ' ' + z.description).toLowerCase();
      return hay.indexOf(words) >= 0;
    }).sort(compare);
    var rows = document.createDocumentFragment();
    shown.forEach(function (z) {
      var tr = document.createElement('tr');
      cell(tr, z.name, 'name', 'Zone');
      cell(tr, String(z.players), 'num', 'Players');
      cell(tr, z.address + ':' + z.port, 'addr', 'Address');
      cell(tr, z.description, 'desc', 'Description');
      var left = cell(tr, formatLeft(secondsLeft(z)), 'num left', 'Time left');
      left.zone = z;
      rows.appendChild(tr);
    });
    tbody.replaceChildren(rows);
    empty.hidden = shown.length > 0;
    document.querySelectorAll('th[data-key]').forEach(function (th) {
      if (th.dataset.key === sortKey) th.setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    });
  }

  function tick() {
    tbody.querySelectorAll('td.left').forEach(function (td) {
      if (td.zone) td.textContent = formatLeft(secondsLeft(td.zone));
    });
  }

  function load() {
    fetch('/zones.json', { cache: 'no-cache' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (j) {
        zones = j.zones;
        generated = j.generated;
        fetchedAt = Date.now();
        serverInfo.textContent = 'server ' + j.server.address + ', release ' + j.server.release;
        status.textContent = zones.length + (zones.length === 1 ? ' zone' : ' zones') + ' up, updated ' +
          new Date(fetchedAt).toLocaleTimeString();
        render();
      })
      .catch(function (e) {
        status.textContent = 'The zone list could not be loaded (' + e.message + '); trying again.';
      });
  }

  document.addEventListener('DOMContentLoaded', function () {
    tbody = document.querySelector('#zones tbody');
    filter = document.getElementById('filter');
    status = document.getElementById('status');
    empty = document.getElementById('empty');
    serverInfo = document.getElementById('server');
    filter.addEventListener('input', render);
    document.querySelectorAll('th[data-key] button').forEach(function (b) {
      b.addEventListener('click', function () {
        var key = b.parentNode.dataset.key;
        sortDir = key === sortKey ? -sortDir : (key === 'players' || key === 'left' ? -1 : 1);
        sortKey = key;
        render();
      });
    });
    load();
    setInterval(load, refreshMs);
    setInterval(tick, 1000);
  });
})();
