// The zone table: fetched from /zones.json every few seconds, sorted and
// filtered here. Every text from the server goes into the page with
// textContent, so a zone name is always shown as the characters it has.
// Above it, the last day of zones and players from /history.json, drawn as
// two small charts made element by element.
'use strict';
(function () {
  var refreshMs = 5000;
  var zones = [], generated = 0, fetchedAt = 0;
  var sortKey = 'players', sortDir = -1;
  var tbody, filter, status, empty, serverInfo, historyBox;
  var historyMs = 60000;
  var svgNS = 'http://www.w3.org/2000/svg';
  // The charts' drawing box: x from 0 to 1000, values from 98 (none) up to
  // 4 (the peak), stretched to the width of the page.
  var chartW = 1000, chartBase = 98, chartTop = 4;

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

  function element(name, cls, text) {
    var e = document.createElement(name);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function svgElement(name, attrs) {
    var e = document.createElementNS(svgNS, name);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    return e;
  }

  function clockTime(t) {
    return new Date(t * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  // One series as a line and the area under it; a missing minute (the
  // server was down) breaks the line rather than bridging it.
  function chart(samples, key, label, start, end, interval) {
    var peak = 0, now = samples[samples.length - 1][key];
    samples.forEach(function (s) { if (s[key] > peak) peak = s[key]; });
    var scale = Math.max(peak, 1), line = '', area = '', lastX = 0;
    samples.forEach(function (s, i) {
      var x = ((s.time - start) / (end - start) * chartW).toFixed(1);
      var y = (chartBase - (chartBase - chartTop) * s[key] / scale).toFixed(1);
      var fresh = i === 0 || s.time - samples[i - 1].time > interval;
      if (fresh) {
        if (i > 0) area += 'L' + lastX + ' ' + chartBase + 'Z';
        // A lone minute still shows, as a dot.
        var alone = i + 1 >= samples.length || samples[i + 1].time - s.time > interval;
        line += 'M' + x + ' ' + y + (alone ? 'l0 0' : '');
        area += 'M' + x + ' ' + chartBase + 'L' + x + ' ' + y;
      } else {
        line += 'L' + x + ' ' + y;
        area += 'L' + x + ' ' + y;
      }
      lastX = x;
    });
    area += 'L' + lastX + ' ' + chartBase + 'Z';
    var fig = element('figure', 'series ' + key);
    var cap = element('figcaption');
    cap.appendChild(element('span', 'label', label));
    cap.appendChild(element('span', 'figures', 'now ' + now + ' \u00b7 peak ' + peak));
    fig.appendChild(cap);
    var svg = svgElement('svg', {
      viewBox: '0 0 ' + chartW + ' 100', preserveAspectRatio: 'none', role: 'img',
      'aria-label': label + ': ' + now + ' now, peak ' + peak
    });
    svg.appendChild(svgElement('path', { class: 'area', d: area }));
    svg.appendChild(svgElement('path', { class: 'line', d: line }));
    fig.appendChild(svg);
    var axis = element('div', 'axis');
    for (var k = 0; k <= 4; ++k) axis.appendChild(element('span', '', clockTime(start + (end - start) * k / 4)));
    fig.appendChild(axis);
    return fig;
  }

  function drawHistory(h) {
    var samples = h.samples, interval = h.interval;
    if (!samples.length) {
      historyBox.hidden = true;
      return;
    }
    // The day before the newest sample, or at least the hour before it.
    var end = samples[samples.length - 1].time;
    var start = Math.min(samples[0].time, end - 3600);
    var whole = end - samples[0].time >= 86400 - 2 * interval;
    var charts = element('div', 'charts');
    charts.appendChild(chart(samples, 'players', 'Players', start, end, interval));
    charts.appendChild(chart(samples, 'zones', 'Zones', start, end, interval));
    historyBox.replaceChildren(element('h2', '', whole ? 'Last 24 hours' : 'Since ' + clockTime(samples[0].time)), charts);
    historyBox.hidden = false;
  }

  // No history (switched off, or not yet a sample): no charts.
  function loadHistory() {
    fetch('/history.json', { cache: 'no-cache' })
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(drawHistory)
      .catch(function () { historyBox.hidden = true; });
  }

  document.addEventListener('DOMContentLoaded', function () {
    tbody = document.querySelector('#zones tbody');
    filter = document.getElementById('filter');
    status = document.getElementById('status');
    empty = document.getElementById('empty');
    serverInfo = document.getElementById('server');
    historyBox = document.getElementById('history');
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
    loadHistory();
    setInterval(loadHistory, historyMs);
  });
})();
