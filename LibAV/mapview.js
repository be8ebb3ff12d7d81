// An offline map: draws the track line and the position marker on a canvas
// in the page's own coordinates (longitude to the right, latitude up). It
// needs no network. window.mapState holds what is drawn.
(function () {
  'use strict';
  var state = { view: null, line: [], marker: null };
  window.mapState = state;

  var sheet = document.createElement('style');
  sheet.textContent = 'html, body { margin: 0; height: 100%; overflow: hidden; } canvas { display: block; }';
  document.head.appendChild(sheet);
  var canvas = document.createElement('canvas');
  canvas.id = 'map';
  document.body.appendChild(canvas);
  var ctx = canvas.getContext('2d');
  var style = window.mapStyle || {};

  function num(v) {
    var n = Number(v);
    return isFinite(n) ? n : NaN;
  }

  function resize() {
    canvas.width = Math.max(1, window.innerWidth);
    canvas.height = Math.max(1, window.innerHeight);
    draw();
  }

  // The shown rectangle: the view, else the line's extent, else the world.
  function bounds() {
    if (state.view) return state.view;
    var pts = state.line.slice();
    if (state.marker) pts.push(state.marker);
    if (!pts.length) return [-180, -85, 180, 85];
    var b = [pts[0][0], pts[0][1], pts[0][0], pts[0][1]];
    pts.forEach(function (p) {
      b[0] = Math.min(b[0], p[0]); b[1] = Math.min(b[1], p[1]);
      b[2] = Math.max(b[2], p[0]); b[3] = Math.max(b[3], p[1]);
    });
    return b;
  }

  function projector() {
    var b = bounds();
    var w = canvas.width, h = canvas.height, pad = 24;
    var spanX = Math.max(b[2] - b[0], 1e-6), spanY = Math.max(b[3] - b[1], 1e-6);
    var s = Math.min((w - 2 * pad) / spanX, (h - 2 * pad) / spanY);
    var cx = (b[0] + b[2]) / 2, cy = (b[1] + b[3]) / 2;
    return function (p) { return [w / 2 + (p[0] - cx) * s, h / 2 - (p[1] - cy) * s]; };
  }

  function drawGrid() {
    ctx.fillStyle = style.land || '#eef2e6';
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.strokeStyle = style.grid || '#d4dccb';
    ctx.lineWidth = 1;
    for (var x = 0; x < canvas.width; x += 40) { ctx.beginPath(); ctx.moveTo(x + 0.5, 0); ctx.lineTo(x + 0.5, canvas.height); ctx.stroke(); }
    for (var y = 0; y < canvas.height; y += 40) { ctx.beginPath(); ctx.moveTo(0, y + 0.5); ctx.lineTo(canvas.width, y + 0.5); ctx.stroke(); }
    ctx.fillStyle = style.label || '#7a8570';
    ctx.font = '12px sans-serif';
    ctx.fillText(style.name || 'Map', 8, canvas.height - 8);
  }

  function draw() {
    drawGrid();
    var proj = projector();
    if (state.line.length > 1) {
      ctx.strokeStyle = style.line || '#1f5fd6';
      ctx.lineWidth = 4;
      ctx.lineJoin = 'round';
      ctx.beginPath();
      state.line.forEach(function (p, i) {
        var q = proj(p);
        if (i === 0) ctx.moveTo(q[0], q[1]); else ctx.lineTo(q[0], q[1]);
      });
      ctx.stroke();
    }
    if (state.marker) {
      var m = proj(state.marker);
      ctx.fillStyle = style.marker || '#d42a2a';
      ctx.beginPath();
      ctx.arc(m[0], m[1] - 14, 8, Math.PI, 0);
      ctx.lineTo(m[0], m[1]);
      ctx.closePath();
      ctx.fill();
      ctx.fillStyle = '#ffffff';
      ctx.beginPath();
      ctx.arc(m[0], m[1] - 14, 3, 0, 2 * Math.PI);
      ctx.fill();
    }
  }

  window.ShowMarker = function (lon, lat) {
    var p = [num(lon), num(lat)];
    if (isNaN(p[0]) || isNaN(p[1])) return;
    state.marker = p;
    draw();
  };

  window.ClearAll = function () {
    state.line = [];
    state.marker = null;
    draw();
  };

  window.SetViewBetter = function (lon1, lat1, lon2, lat2) {
    var v = [num(lon1), num(lat1), num(lon2), num(lat2)];
    if (v.some(isNaN)) return;
    state.view = [Math.min(v[0], v[2]), Math.min(v[1], v[3]), Math.max(v[0], v[2]), Math.max(v[1], v[3])];
    draw();
  };

  // "lon,lat;lon,lat;..." as one line.
  window.ShowLineAllCords = function (text) {
    var pts = [];
    String(text).split(';').forEach(function (pair) {
      var xy = pair.split(',');
      if (xy.length !== 2) return;
      var p = [num(xy[0]), num(xy[1])];
      if (!isNaN(p[0]) && !isNaN(p[1])) pts.push(p);
    });
    state.line = pts;
    draw();
  };

  window.addEventListener('resize', resize);
  resize();
})();
