// Injected into edition pages: links between pages stay inside the app.
(function () {
  document.addEventListener('click', function (event) {
    var link = event.target.closest ? event.target.closest('a[href]') : null;
    if (!link) return;
    var href = link.getAttribute('href');
    if (/^https?:/.test(href)) {
      event.preventDefault();
    }
  }, true);
  document.documentElement.setAttribute('data-link-override', 'on');
})();
