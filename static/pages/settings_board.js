// The printable ChArUco board: drawn by the server, shown as a PNG data URL.
(function () {
  'use strict';
  var T = window.Tavolin;
  var img = document.getElementById('board'), state = document.getElementById('board-state');
  document.getElementById('board-print').addEventListener('click', function () { window.print(); });
  T.api('GET', '/api/camera-calibration/charuco-overlay').then(function (r) {
    var url = String(r.image_data_url || '');
    if (url.indexOf('data:image/png;base64,') !== 0) throw new Error('The server sent no board image.');
    img.src = url;
    img.hidden = false;
    state.textContent = '';
  }).catch(function (e) { state.textContent = 'Could not draw the board: ' + e.message; });
})();
