// Fills the prototype page from its copy and data modules and switches its language.
import { copy } from "./copy.js";
import { plans, steps } from "./data.js";

function price(value, lang) {
  if (value === 0) return lang === "es" ? "Incluido" : "Included";
  return new Intl.NumberFormat(lang, { style: "currency", currency: "EUR" }).format(value);
}

function render(lang) {
  const text = copy[lang];
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll("[data-copy]")) {
    el.textContent = text[el.dataset.copy] ?? "";
  }
  const list = document.getElementById("planes");
  list.replaceChildren(
    ...plans.map((plan) => {
      const item = document.createElement("li");
      item.className = `plan plan-${plan.id}`;
      const name = document.createElement("strong");
      name.textContent = plan.name[lang];
      const memory = document.createElement("span");
      memory.textContent = `${plan.memory} ${text.memory}`;
      const cost = document.createElement("span");
      cost.className = "precio";
      cost.textContent = plan.price === 0 ? price(0, lang) : `${price(plan.price, lang)} ${text.per_hour}`;
      item.append(name, memory, cost);
      return item;
    }),
  );
  const ordered = document.getElementById("pasos");
  ordered.replaceChildren(
    ...steps[lang].map((step) => {
      const item = document.createElement("li");
      item.textContent = step;
      return item;
    }),
  );
  for (const button of document.querySelectorAll("[data-lang]")) {
    button.setAttribute("aria-pressed", String(button.dataset.lang === lang));
  }
}

for (const button of document.querySelectorAll("[data-lang]")) {
  button.addEventListener("click", () => render(button.dataset.lang));
}
render(navigator.language.toLowerCase().startsWith("en") ? "en" : "es");
