// Livraisons view: its navigation button and the object the page shell calls.
(function () {
  'use strict';

  function addNavigationButton() {
    const nav = document.querySelector('.vtabs');
    if (!nav || nav.querySelector('.vtab[data-v="delivery"]')) return;
    const button = document.createElement('button');
    button.className = 'vtab';
    button.dataset.v = 'delivery';
    const label = document.createElement('span');
    label.textContent = 'Livraisons';
    const sub = document.createElement('small');
    sub.textContent = 'Copie, essais et réception';
    button.append(label, sub);
    nav.insertBefore(button, nav.querySelector('.vtab[data-v="diagnostic"]'));
    button.addEventListener('click', () => {
      if (typeof window.switchView === 'function') window.switchView('delivery');
    });
  }

  addNavigationButton();

  window.CorvaneDelivery = {
    refresh() {
      return Promise.resolve();
    },
  };
})();
