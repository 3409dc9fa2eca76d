import {
  ArrowUpRight,
  ChevronDown,
  CircleCheck,
  Cpu,
  type IconNode,
  Languages,
  LoaderCircle,
  LockKeyhole,
  Monitor,
  ShieldCheck,
  X,
} from 'lucide';
import { h } from 'preact';

export const icons = {
  ArrowUpRight,
  ChevronDown,
  CircleCheck,
  Cpu,
  Languages,
  LoaderCircle,
  LockKeyhole,
  Monitor,
  ShieldCheck,
  X,
} satisfies Record<string, IconNode>;

export interface IconProps {
  node: IconNode;
  size: number;
  strokeWidth?: number;
  class?: string;
}

/** A 24-unit line icon, stroked in the text colour and hidden from assistive technology. */
export function Icon({ node, size, strokeWidth = 2, class: className }: IconProps) {
  return (
    <svg
      xmlns="http://www.w3.org/2000/svg"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={strokeWidth}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      class={className}
    >
      {node.map(([tag, attributes], index) => h(tag, { key: index, ...attributes }))}
    </svg>
  );
}
