// Start of the page: everything else hangs off this module.
document.getElementById('app').dataset.ready = 'true';
