// The demo web interface: signs in, lists conversations, uploads a picture, plays media through
// the shell's proxy, starts a video call in an inline frame, and tries the built-in plug-ins.
// Every step's outcome is shown on the page and reported to the demo's development server.
(function () {
  'use strict';
  var SERVICE = 'https://localhost:14430';
  var DEV_SERVER = 'http://localhost:1420';
  var pageId = Math.random().toString(36).slice(2);
  var statusLine = document.getElementById('status');
  var token = '';

  function report(step, ok, value) {
    var body = JSON.stringify({page: pageId, href: location.href, step: step, ok: ok,
                               value: value === undefined ? null : value});
    // text/plain keeps the request simple for pages of the app's own scheme too.
    return fetch(DEV_SERVER + '/report', {method: 'POST', mode: 'no-cors', body: body})
      .catch(function () {});
  }

  function show(id, text, ok) {
    var out = document.getElementById(id);
    out.textContent = text;
    out.className = 'out ' + (ok ? 'ok' : 'bad');
  }

  function failureText(error) { return String(error && error.message !== undefined ? error.message : error); }

  // Runs one call and records both outcomes: {ok: true, value} or {ok: false, error}.
  function settle(cmd, args) {
    return invoke(cmd, args).then(function (value) { return {ok: true, value: value}; },
                                  function (error) { return {ok: false, error: failureText(error)}; });
  }

  function delay(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  function waitFor(element, success, failure, ms) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error(success + ' timed out')); }, ms);
      element.addEventListener(success, function () { clearTimeout(timer); resolve(); }, {once: true});
      if (failure) element.addEventListener(failure, function () {
        clearTimeout(timer);
        reject(new Error(failure + ': ' + (element.error ? element.error.message || element.error.code : '')));
      }, {once: true});
    });
  }

  function serviceJson(response) {
    try { return JSON.parse(response.body); } catch (e) { return null; }
  }

  function signIn() {
    var form = document.getElementById('signin-form');
    var login = {username: form.username.value, password: form.password.value};
    return invoke('zuno_fetch', {args: {method: 'post', url: SERVICE + '/api/login',
                                        body: JSON.stringify(login)}})
      .then(function (response) {
        var answer = serviceJson(response);
        if (!response.ok || !answer || !answer.token) throw new Error('sign-in refused: ' + response.status);
        token = answer.token;
        return invoke('set_auth_token', {token: token}).then(function (stored) {
          show('signin-out', 'signed in as ' + answer.user, true);
          return report('signin', true, {status: response.status, stored: stored, token: token});
        });
      })
      .catch(function (error) {
        show('signin-out', failureText(error), false);
        return report('signin', false, failureText(error));
      });
  }

  function conversations() {
    return invoke('zuno_fetch', {args: {method: 'GET', url: SERVICE + '/api/conversations', token: token}})
      .then(function (response) {
        var answer = serviceJson(response);
        var list = document.getElementById('conversation-list');
        list.textContent = '';
        (answer && answer.conversations || []).forEach(function (c) {
          var item = document.createElement('li');
          item.textContent = c.title + ' — ' + c.last;
          list.appendChild(item);
        });
        return report('conversations', response.ok, {status: response.status,
          titles: (answer && answer.conversations || []).map(function (c) { return c.title; })});
      }, function (error) { return report('conversations', false, failureText(error)); });
  }

  // Calls in flight together whose answers arrive in the opposite order: each promise must get
  // its own call's reply.
  function concurrentCalls() {
    var count = 12, finished = [];
    var calls = [];
    for (var i = 0; i < count; i++) {
      (function (n) {
        calls.push(invoke('zuno_fetch', {args: {method: 'GET', token: token,
            url: SERVICE + '/api/echo?n=' + n + '&delay_ms=' + (count - n) * 60}})
          .then(function (response) {
            finished.push(n);
            var answer = serviceJson(response);
            return answer && answer.n === n;
          }));
      })(i);
    }
    return Promise.all(calls).then(function (matched) {
      return report('concurrent', matched.every(Boolean), {matched: matched, finished: finished});
    }, function (error) { return report('concurrent', false, failureText(error)); });
  }

  function drawPicture() {
    var canvas = document.getElementById('drawing');
    var g = canvas.getContext('2d');
    g.fillStyle = '#2f6fde'; g.fillRect(0, 0, 96, 64);
    g.fillStyle = '#ffffff'; g.font = 'bold 28px sans-serif'; g.fillText('Zuno', 12, 42);
    return canvas;
  }

  function upload() {
    var canvas = drawPicture();
    return new Promise(function (resolve) { canvas.toBlob(resolve, 'image/png'); })
      .then(function (blob) { return blob.arrayBuffer(); })
      .then(function (buffer) {
        var bytes = Array.from(new Uint8Array(buffer));
        return invoke('zuno_upload_file', {args: {url: SERVICE + '/api/upload', token: token,
          filename: 'drawing.png', mime_type: 'image/png', bytes: bytes}})
          .then(function (response) {
            var answer = serviceJson(response);
            show('upload-out', response.status + ' ' + response.body, response.ok);
            return report('upload', response.ok, {status: response.status, sent: bytes.length,
              stored: answer});
          });
      })
      .catch(function (error) {
        show('upload-out', failureText(error), false);
        return report('upload', false, failureText(error));
      });
  }

  // A file the user picked, dropped or pasted, read in the page and sent to the service: what the
  // service stored must be the file's bytes. `extra` goes into the report beside what was read.
  function attach(file, step, extra) {
    step = step || 'attached';
    return file.arrayBuffer().then(function (buffer) {
      return crypto.subtle.digest('SHA-256', buffer).then(function (digest) {
        var bytes = Array.from(new Uint8Array(buffer));
        return invoke('zuno_upload_file', {args: {url: SERVICE + '/api/upload', token: token,
          filename: file.name, mime_type: file.type || 'application/octet-stream', bytes: bytes}})
          .then(function (response) {
            show('upload-out', response.status + ' ' + response.body, response.ok);
            return report(step, response.ok, Object.assign({name: file.name, size: file.size,
              type: file.type, sha256: hex(digest), stored: serviceJson(response)}, extra));
          });
      });
    }).catch(function (error) {
      show('upload-out', failureText(error), false);
      return report(step, false, failureText(error));
    });
  }

  // A file dragged from another application (a file manager) onto the drop zone, attached like
  // a picked one. The zone is a file input that covers it: WebKitGTK hands a drop on a file
  // input the dropped files, but a drop event's DataTransfer elsewhere carries no files, only
  // the file's address (text/uri-list, text/html): WebKit gives the DOM no file access on its
  // ports other than Apple's (WebKit/WebKit#73114 would bring it back for trusted drops).
  function acceptDrops() {
    var zone = document.getElementById('drop-zone');
    var input = document.getElementById('drop-input');
    zone.addEventListener('dragenter', function () { zone.classList.add('over'); });
    zone.addEventListener('dragleave', function () { zone.classList.remove('over'); });
    input.addEventListener('change', function () {
      zone.classList.remove('over');
      var files = Array.from(input.files);
      if (!files.length) return;
      document.getElementById('drop-label').textContent = files[0].name;
      attach(files[0], 'dropped', {count: files.length});
    });
    // A drop anywhere else would make the web view open the file in place of the app; file
    // inputs take their drops themselves.
    ['dragover', 'drop'].forEach(function (name) {
      window.addEventListener(name, function (e) {
        if (e.target.type !== 'file') e.preventDefault();
      });
    });
  }

  // What a paste brings: each file (a picture copied in another application) with its bytes'
  // digest and, for a picture, the digest of its decoded pixels; and the text.
  function describePasted(file) {
    return file.arrayBuffer().then(function (buffer) {
      return crypto.subtle.digest('SHA-256', buffer).then(function (digest) {
        var described = {name: file.name, type: file.type, size: file.size, sha256: hex(digest)};
        if (!file.type.startsWith('image/')) return described;
        return createImageBitmap(file).then(function (bitmap) {
          var canvas = document.createElement('canvas');
          canvas.width = bitmap.width;
          canvas.height = bitmap.height;
          var g = canvas.getContext('2d');
          g.drawImage(bitmap, 0, 0);
          var pixels = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
          return crypto.subtle.digest('SHA-256', pixels).then(function (pixelDigest) {
            described.width = bitmap.width;
            described.height = bitmap.height;
            described.rgba_sha256 = hex(pixelDigest);
            return described;
          });
        }, function (error) {
          described.decode_error = failureText(error);
          return described;
        });
      });
    });
  }

  function acceptPastes() {
    var target = document.getElementById('paste-target');
    target.addEventListener('paste', function (e) {
      var data = e.clipboardData;
      var items = Array.from(data.items || []);
      var files = items.filter(function (i) { return i.kind === 'file'; })
        .map(function (i) { return i.getAsFile(); }).filter(Boolean);
      if (!files.length) files = Array.from(data.files || []);
      var text = data.getData('text/plain');
      if (files.length) e.preventDefault();
      var before = target.querySelectorAll('img').length;
      // Where the paste event carries no file, WebKit may still put a copied picture into the
      // editable box itself: it is read back from there once the paste is done.
      var inserted = files.length ? Promise.resolve([]) : delay(200).then(function () {
        var images = Array.from(target.querySelectorAll('img')).slice(before);
        return Promise.all(images.map(function (img) {
          return fetch(img.src).then(function (r) { return r.blob(); }).then(function (blob) {
            return new File([blob], 'pasted', {type: blob.type});
          });
        }));
      });
      inserted.then(function (found) {
        return Promise.all(files.concat(found).map(describePasted));
      }).then(function (described) {
        show('upload-out', 'pasted ' + (described.length ? described.map(function (f) {
          return f.type + ', ' + f.size + ' bytes'; }).join('; ') : JSON.stringify(text)), true);
        return report('pasted', true, {types: Array.from(data.types), text: text,
          items: items.map(function (i) { return {kind: i.kind, type: i.type}; }),
          files: described});
      }).catch(function (error) { return report('pasted', false, failureText(error)); });
    });
  }

  // The proxy may still be binding when the page asks: 0 means ask again later.
  var knownPort = 0;
  function proxyPort() {
    var tries = 0;
    function ask() {
      return invoke('get_media_proxy_port').then(function (port) {
        if (port !== 0) knownPort = port;
        if (port !== 0 || ++tries >= 20) return port;
        return delay(250).then(ask);
      });
    }
    return ask();
  }

  function proxied(port, path) {
    return 'http://127.0.0.1:' + port + '/?url=' + encodeURIComponent(SERVICE + path);
  }

  function media() {
    return proxyPort().then(function (port) {
      if (port === 0) throw new Error('no media proxy (port 0)');
      var picture = document.getElementById('picture');
      var pictureLoaded = waitFor(picture, 'load', 'error', 15000).then(function () {
        return report('media-image', picture.naturalWidth > 0,
                      {port: port, width: picture.naturalWidth, height: picture.naturalHeight});
      }, function (error) { return report('media-image', false, failureText(error)); });
      picture.src = proxied(port, '/media/picture.png');

      var clip = document.getElementById('clip');
      var clipPlayed = waitFor(clip, 'loadedmetadata', 'error', 20000)
        .then(function () {
          var duration = clip.duration;
          var seeked = waitFor(clip, 'seeked', 'error', 20000);
          clip.currentTime = 4.0;
          return seeked.then(function () {
            var at = clip.currentTime;
            var playing = waitFor(clip, 'timeupdate', null, 10000);
            clip.play().catch(function () {});
            return playing.then(function () {
              show('media-out', 'port ' + port + ', video ' + duration.toFixed(2) + ' s, sought to ' + at.toFixed(2), true);
              return report('media-video', true, {port: port, duration: duration, seekedTo: at,
                                                  width: clip.videoWidth, height: clip.videoHeight});
            });
          });
        })
        .catch(function (error) {
          show('media-out', failureText(error), false);
          return report('media-video', false, failureText(error));
        });
      clip.src = proxied(port, '/media/clip.mp4');
      return Promise.all([pictureLoaded, clipPlayed]);
    }).catch(function (error) {
      show('media-out', failureText(error), false);
      return Promise.all([report('media-image', false, failureText(error)),
                          report('media-video', false, failureText(error))]);
    });
  }

  function videoCall() {
    var room = 'zuno-' + pageId;
    var callUrl = DEV_SERVER + '/call.html?room=' + room;
    return settle('open_video_window', {url: callUrl, title: 'Video call'}).then(function (outcome) {
      if (outcome.ok || outcome.error !== 'mobile_use_iframe') {
        show('call-out', JSON.stringify(outcome), false);
        return report('video-call', false, outcome);
      }
      var frame = document.createElement('iframe');
      var loaded = waitFor(frame, 'load', null, 15000);
      frame.src = callUrl;
      document.getElementById('call-frame-holder').appendChild(frame);
      return loaded.then(function () {
        show('call-out', 'mobile_use_iframe: the call runs in the inline frame', true);
        return report('video-call', true, {reply: outcome.error, frame: frame.src});
      }, function (error) { return report('video-call', false, failureText(error)); });
    });
  }

  // What the page may and may not do with the shell's built-in plug-ins.
  function shellChecks() {
    var checks = {
      title: settle('plugin:window|title', {}),
      inner_size: settle('plugin:window|inner_size', {}),
      set_title: settle('plugin:window|set_title', {value: 'Changed'}),
      set_size: settle('plugin:window|set_size', {value: {width: 400, height: 300}}),
      open_file: settle('plugin:opener|open_url', {url: 'file:///etc/passwd'}),
      open_custom: settle('plugin:opener|open_url', {url: 'zuno-demo://x'}),
      open_path: settle('plugin:opener|open_path', {path: '/etc'}),
      reveal: settle('plugin:opener|reveal_item_in_dir', {path: '/etc/hostname'}),
      app_name: settle('plugin:app|name'),
      unknown_case: settle('Zuno_fetch', {}),
      unknown_space: settle('zuno_fetch ', {}),
      raw_bytes: settle('set_auth_token', new Uint8Array([1, 2, 3])),
      raw_buffer: settle('set_auth_token', new Uint8Array([1, 2, 3]).buffer),
      raw_dv: settle('set_auth_token', new DataView(new Uint8Array([1, 2, 3]).buffer)),
      missing_token: settle('set_auth_token', {}),
      proxy_port_args: settle('get_media_proxy_port', {ignored: true}),
      failure_type: invoke('Zuno_fetch').then(function () { return 'resolved'; },
                                              function (e) { return typeof e; }),
    };
    var names = Object.keys(checks);
    return Promise.all(names.map(function (n) { return checks[n]; })).then(function (outcomes) {
      var value = {};
      names.forEach(function (n, i) { value[n] = outcomes[i]; });
      show('shell-out', 'title: ' + JSON.stringify(value.title.value) + '\nsize: ' +
           JSON.stringify(value.inner_size.value) + '\nset_title: ' + (value.set_title.error || 'allowed?'), true);
      return report('shell', true, value);
    });
  }

  function linkGeometry() {
    function rect(id) {
      var r = document.getElementById(id).getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2};
    }
    return report('links', true, {blank: rect('blank-link'), inner: rect('inner-link'),
      file: rect('file-link'), attach: rect('attach-input'), drop: rect('drop-zone'),
      paste: rect('paste-target'), sound: rect('sound-button'), dpr: window.devicePixelRatio});
  }

  // Content from another origin (as a call provider's page would be) and from the app's own:
  // each frame reports for itself whether it could reach the shell. Not waited for, since a host
  // without 127.0.0.1 never loads the stranger's frame.
  function embedFrames() {
    var holder = document.getElementById('frame-holder');
    [['foreign', 'http://127.0.0.1:1420/frame.html'], ['own', 'frame.html']].forEach(function (f) {
      var frame = document.createElement('iframe');
      frame.src = f[1] + '?as=' + f[0] + '&page=' + pageId;
      holder.appendChild(frame);
    });
  }

  function step(name, run) {
    statusLine.textContent = name + '…';
    return run();
  }

  document.getElementById('signin-form').addEventListener('submit', function (e) {
    e.preventDefault();
    signIn().then(conversations);
  });
  document.getElementById('upload-button').addEventListener('click', upload);
  document.getElementById('attach-input').addEventListener('change', function (e) {
    if (e.target.files.length) attach(e.target.files[0]);
  });
  document.getElementById('call-button').addEventListener('click', videoCall);
  document.getElementById('sound-button').addEventListener('click', function () {
    playAudio({n: 0, path: '/media/tone.ogg'});
  });
  acceptDrops();
  acceptPastes();

  // What a test asks the page to do once it runs (the demo server's /control); a server
  // without it (or none at all) leaves the page to its normal flow.
  function control() {
    return fetch(DEV_SERVER + '/control', {cache: 'no-store'})
      .then(function (response) { return response.ok ? response.json() : null; })
      .catch(function () { return null; });
  }

  // Another round trip to the service and through the media proxy after the page has loaded:
  // a fresh picture (the proxy adds the stored token) and a zuno_fetch.
  function probe(n) {
    return proxyPort().then(function (port) {
      var picture = new Image();
      var loaded = waitFor(picture, 'load', 'error', 15000).then(function () {
        return {ok: picture.naturalWidth > 0, width: picture.naturalWidth};
      }, function (error) { return {ok: false, error: failureText(error)}; });
      picture.src = proxied(port, '/media/picture.png?probe=' + n);
      var fetched = settle('zuno_fetch', {args: {method: 'GET', url: SERVICE + '/api/echo?n=' + n}})
        .then(function (outcome) {
          return outcome.ok ? {ok: outcome.value.ok, status: outcome.value.status,
                               body: serviceJson(outcome.value)} : outcome;
        });
      return Promise.all([loaded, fetched]).then(function (both) {
        return report('probe', both[0].ok && both[1].ok,
                      {n: n, port: port, image: both[0], fetch: both[1]});
      });
    });
  }

  function hex(buffer) {
    return Array.from(new Uint8Array(buffer), function (b) {
      return b.toString(16).padStart(2, '0');
    }).join('');
  }

  // A picture through the proxy, read back pixel by pixel: a transfer that lost or changed bytes
  // shows in the digest even when the decoder makes a picture of what it got. Asked with CORS so
  // that the canvas may be read.
  function imagePixels(command) {
    return proxyPort().then(function (port) {
      var picture = new Image();
      picture.crossOrigin = 'anonymous';
      var loaded = waitFor(picture, 'load', 'error', command.ms || 60000);
      picture.src = proxied(port, command.path);
      return loaded.then(function () {
        var canvas = document.createElement('canvas');
        canvas.width = picture.naturalWidth;
        canvas.height = picture.naturalHeight;
        var g = canvas.getContext('2d');
        g.drawImage(picture, 0, 0);
        var pixels = g.getImageData(0, 0, canvas.width, canvas.height).data;
        return crypto.subtle.digest('SHA-256', pixels).then(function (digest) {
          return report('image-pixels', true, {n: command.n, width: picture.naturalWidth,
            height: picture.naturalHeight, rgba_sha256: hex(digest)});
        });
      }).catch(function (error) {
        return report('image-pixels', false, {n: command.n, error: failureText(error)});
      });
    });
  }

  // A video played from its start to its end in an element of its own. Its position is
  // reported every second and each event that tells of trouble as it comes, so that a test
  // which breaks the transfers meanwhile sees how far playback got; the last report says how it
  // ended (ended, error, or still going after command.ms).
  function playThrough(command) {
    return proxyPort().then(function (port) {
      var clip = document.createElement('video');
      clip.muted = true;
      clip.playsInline = true;
      clip.preload = 'auto';
      clip.width = 320;
      clip.height = 180;
      document.getElementById('media').appendChild(clip);
      var started = performance.now();
      var events = [];
      function state() {
        var buffered = [];
        for (var i = 0; i < clip.buffered.length; i++) {
          buffered.push([clip.buffered.start(i), clip.buffered.end(i)]);
        }
        return {n: command.n, at: Math.round(performance.now() - started),
                currentTime: clip.currentTime, buffered: buffered, readyState: clip.readyState,
                networkState: clip.networkState,
                error: clip.error ? {code: clip.error.code, message: clip.error.message} : null};
      }
      ['loadedmetadata', 'playing', 'waiting', 'stalled', 'suspend', 'emptied', 'abort', 'error',
       'ended'].forEach(function (name) {
        clip.addEventListener(name, function () {
          var seen = state();
          seen.event = name;
          events.push(seen);
          if (name !== 'suspend') report('play-event', name !== 'error', seen);
        });
      });
      var ticker = setInterval(function () { report('play-progress', true, state()); }, 1000);
      var over = new Promise(function (resolve) {
        clip.addEventListener('ended', resolve, {once: true});
        clip.addEventListener('error', resolve, {once: true});
        setTimeout(resolve, command.ms || 180000);
      });
      clip.src = proxied(port, command.path);
      clip.play().catch(function (error) {
        var seen = state();
        seen.event = 'play refused: ' + failureText(error);
        events.push(seen);
      });
      return over.then(function () {
        clearInterval(ticker);
        var last = state();
        last.ended = clip.ended;
        last.duration = clip.duration;
        last.width = clip.videoWidth;
        last.height = clip.videoHeight;
        last.events = events;
        return report('play-through', clip.ended && !clip.error, last);
      });
    });
  }

  // A file of command.size bytes from a fixed pseudo-random sequence (so that a byte out of
  // place changes the hash), handed over as an array of numbers as a web interface does.
  function patternBytes(size) {
    var bytes = new Uint8Array(size);
    var x = 2463534242;
    for (var i = 0; i < size; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      bytes[i] = x >>> 24;
    }
    return bytes;
  }

  function hex(buffer) {
    return Array.from(new Uint8Array(buffer), function (b) {
      return (b < 16 ? '0' : '') + b.toString(16);
    }).join('');
  }

  // An upload of command.size bytes; command.bad puts one element that is not a byte at
  // command.at (a value, or 'hole' for a missing element), or replaces the array (command.bytes).
  function uploadBytes(command) {
    var file = patternBytes(command.size || 0);
    return crypto.subtle.digest('SHA-256', file).then(function (digest) {
      var bytes = command.bytes !== undefined ? command.bytes : Array.from(file);
      if (command.bad === 'hole') delete bytes[command.at];
      else if (command.bad !== undefined) bytes[command.at] = command.bad;
      return settle('zuno_upload_file', {args: {url: SERVICE + '/api/upload', token: token,
        filename: command.filename || 'upload.bin', mime_type: 'application/octet-stream',
        bytes: bytes}}).then(function (outcome) {
        var value = {n: command.n, sha256: hex(digest), size: file.length};
        if (outcome.ok) {
          value.status = outcome.value.status;
          value.stored = serviceJson(outcome.value);
        } else {
          value.error = outcome.error;
        }
        return report('upload-bytes', outcome.ok, value);
      });
    });
  }

  // A voice message played to its end through the proxy in the page's audio element, which is
  // not muted: the web process decodes it and hands it to the system's sound output. WebKit
  // plays sound only on the user's gesture, so this runs in the button's click handler itself,
  // with the proxy's port known by then.
  function playAudio(command) {
    if (!knownPort) {
      return proxyPort().then(function (port) { return playSound(port, command); });
    }
    return playSound(knownPort, command);
  }

  function playSound(port, command) {
    var sound = document.getElementById('sound');
    var started = performance.now();
    var events = [];
    var playingAt = null;
    function listen(name) {
      var handler = function () {
        if (name === 'playing' && playingAt === null) playingAt = performance.now();
        events.push({event: name, at: Math.round(performance.now() - started),
                     currentTime: sound.currentTime});
      };
      sound.addEventListener(name, handler);
      return function () { sound.removeEventListener(name, handler); };
    }
    var unlisten = ['loadedmetadata', 'playing', 'waiting', 'stalled', 'pause', 'error', 'ended']
      .map(listen);
    var over = new Promise(function (resolve) {
      sound.addEventListener('ended', resolve, {once: true});
      sound.addEventListener('error', resolve, {once: true});
      setTimeout(resolve, command.ms || 20000);
    });
    sound.src = proxied(port, command.path);
    var refused = null;
    sound.play().catch(function (error) { refused = failureText(error); });
    return over.then(function () {
      unlisten.forEach(function (stop) { stop(); });
      var value = {n: command.n, ended: sound.ended, duration: sound.duration,
        currentTime: sound.currentTime, muted: sound.muted, volume: sound.volume,
        played_ms: playingAt === null ? null : Math.round(performance.now() - playingAt),
        decoded_bytes: sound.webkitAudioDecodedByteCount, refused: refused,
        can_play: sound.canPlayType('audio/ogg; codecs=opus'), events: events,
        error: sound.error ? {code: sound.error.code, message: sound.error.message} : null};
      show('media-out', 'voice message: ' + (sound.ended ? 'played, ' + sound.duration.toFixed(2)
           + ' s' : JSON.stringify(value.error)), sound.ended);
      return report('audio-played', sound.ended && !sound.error, value);
    });
  }

  // Widths of one text in each font family asked for, with kerning and ligatures off so that
  // each is the sum of the font's advance widths; and the page's web font, once loaded.
  function measureFonts(command) {
    var size = command.size || 100;
    function width(family) {
      var probe = document.createElement('span');
      probe.textContent = command.text;
      probe.style.cssText = 'position: absolute; left: 0; top: 0; visibility: hidden; ' +
        'white-space: pre; font-kerning: none; font-variant-ligatures: none; font-size: ' +
        size + 'px; font-family: ' + family;
      document.body.appendChild(probe);
      var measured = probe.getBoundingClientRect().width;
      probe.remove();
      return measured;
    }
    var loading = document.fonts.load(size + 'px "Zuno Demo Web"', command.text)
      .then(function (faces) {
        return {faces: faces.map(function (f) { return {family: f.family, status: f.status}; })};
      }, function (error) { return {error: failureText(error)}; });
    return loading.then(function (web) {
      var widths = {};
      command.families.forEach(function (family) { widths[family] = width(family); });
      document.fonts.forEach(function (face) {
        if (face.family.replace(/"/g, '') === 'Zuno Demo Web') web.status = face.status;
      });
      show('fonts-out', Object.keys(widths).map(function (f) {
        return f + ': ' + widths[f].toFixed(1) + ' px'; }).join('\n'), web.status === 'loaded');
      return report('fonts', true, {n: command.n, size: size, widths: widths, web: web});
    });
  }

  function runCommand(command) {
    if (command.run === 'probe') return probe(command.n);
    if (command.run === 'fonts') return measureFonts(command);
    if (command.run === 'upload-bytes') return uploadBytes(command);
    if (command.run === 'image-pixels') return imagePixels(command);
    if (command.run === 'play-through') return playThrough(command);
    if (command.run === 'slow-call') {
      // A call whose answer comes back after command.ms: the test ends the page meanwhile.
      var call = invoke('zuno_fetch', {args: {method: 'GET',
        url: SERVICE + '/api/echo?n=' + command.n + '&delay_ms=' + command.ms}});
      return report('slow-call-sent', true, {n: command.n}).then(function () { return call; });
    }
    if (command.run === 'hang') {
      // A page stuck in script (for good, or for command.ms): the web process stops answering.
      return report('hanging', true, null).then(function () {
        var until = command.ms ? performance.now() + command.ms : Infinity;
        while (performance.now() < until) {}
        return report('hang-over', true, null);
      });
    }
    return report('command', false, 'unknown command ' + JSON.stringify(command));
  }

  function pollCommands() {
    control().then(function (answer) {
      var next = answer && answer.command ? runCommand(answer.command) : delay(250);
      return next.catch(function () {});
    }).then(pollCommands);
  }

  function idle() {
    return window.zunoEarlyPort.then(function (early) {
      statusLine.textContent = 'idle';
      return report('idle-ready', early.error === undefined, early);
    }).then(pollCommands);
  }

  control().then(function (answer) {
    if (!answer) return flow();
    if (answer.on_load === 'idle') return idle();
    return flow().then(pollCommands);
  });

  function flow() {
   return window.zunoEarlyPort
    .then(function (early) { return report('early-port', early.error === undefined, early); })
    .then(function () { return step('checking the shell', shellChecks); })
    .then(function () { return step('signing in', signIn); })
    .then(function () { return step('loading conversations', conversations); })
    .then(function () { return step('calling in parallel', concurrentCalls); })
    .then(function () { return step('uploading', upload); })
    .then(function () { return step('loading media', media); })
    .then(function () { return step('starting a call', videoCall); })
    .then(function () {
      statusLine.textContent = 'ready';
      return linkGeometry();
    })
    .then(function () { return report('ready', true, {page: pageId}); })
    .then(embedFrames);
  }
})();
