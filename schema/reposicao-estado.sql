-- Optional: each store's last outcome, for the office's report (reposicao --lojas).
-- The office creates it once, in the cloud database the shops use:
--   psql -f reposicao-estado.sql
-- The shops' agents write their row (one per store and environment) with each control record
-- when the table exists, and write nothing when it does not. Nothing else of the office's
-- changes. The shops' database user needs INSERT and UPDATE on it:
--   GRANT SELECT, INSERT, UPDATE ON reposicao_estado TO <shops' user>;
CREATE TABLE IF NOT EXISTS reposicao_estado (
    cnpj            varchar(20) NOT NULL,  -- normalised CNPJ, as in loja_ctrlatualizacao
    ambiente        varchar(12) NOT NULL,  -- 'producao' or 'homologacao'
    inicio          timestamp,             -- the cycle's start, shop's clock
    fim             timestamp,             -- when the control record was written
    resultado       varchar(24),           -- concluido, concluido_com_avisos, falhou
    retidas         integer,               -- warnings: groups of rows held back
    arquivo         varchar(200),          -- last archive on the backup host
    bytes           bigint,                -- its size there
    arquivo_no_host timestamp,             -- its time there
    versao          varchar(20),           -- the agent's version
    PRIMARY KEY (cnpj, ambiente)
);

-- The index the report needs on the control table (a loose index scan over the stores, and the
-- newest row of each). Without it every report reads the whole table:
--   CREATE INDEX CONCURRENTLY loja_ctrlatualizacao_cnpj_data_hora
--       ON loja_ctrlatualizacao (cnpj, data, hora);
